/*
 * Checks the run-time-built table and the helpers it relies on: every built key is found with a
 * stream that decompresses to its bytes, near-miss and split keys behave as their concatenation,
 * the builder refuses bad keys, and decompression insists on the declared size.
 */
#include "ov-webview/asset_table.h"

#include <gtest/gtest.h>

namespace ov::webview {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(AssetTable, EveryKeyHasItsOwnSlotAndNothingElseIsFound) {
  // Keys that differ only at their ends, as the lookup's candidates do.
  std::vector<std::pair<std::string, Bytes>> files;
  // Forty keys spread over three directories give many near-identical keys, which the slot search
  // must still keep apart.
  for (int i = 0; i < 40; ++i) files.emplace_back(fmt::format("/dir{}/page{}.html", i % 3, i), bytes_of("x"));
  files.emplace_back("/index.html", bytes_of("main"));
  files.emplace_back("/a", bytes_of("a"));
  auto built = BuiltAssetTable::build(files, 1);
  ASSERT_TRUE(built) << built.error();
  const AssetTable table = built->table();
  for (const auto& [key, plain] : files) {
    const WebAsset* found = table.find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->key, key);
    EXPECT_EQ(brotli_decompress(found->data, found->plain_size), plain) << key;
  }
  // The key made of parts is the key of their concatenation.
  EXPECT_EQ(table.find({"/", "dir1/page1", ".html"}), table.find("/dir1/page1.html"));
  // An empty part adds nothing: "/" + "" + "index.html" is "/index.html".
  EXPECT_EQ(table.find({"/", "", "index.html"}), table.find("/index.html"));
  // The last absent key is "/index.html" followed by a NUL byte (length 12), so the comparison
  // must use the full length and not stop at the NUL.
  for (std::string_view absent :
       {std::string_view(""), std::string_view("/"), std::string_view("/index"), std::string_view("/index.html/"),
        std::string_view("/INDEX.HTML"), std::string_view("/ab"), std::string_view("a"),
        std::string_view("/dir1/page1.htm"), std::string_view("/index.html\0", 12)}) {
    EXPECT_EQ(table.find(absent), nullptr) << absent;
  }
  // "/a" + "b" is "/ab": the hash and comparison cover the whole concatenation, so the existing
  // key "/a" in the first part does not match.
  EXPECT_EQ(table.find({"/a", "b"}), nullptr);
  EXPECT_EQ(AssetTable().find("/index.html"), nullptr);
}

TEST(AssetTable, DuplicateKeysAndKeysWithoutSlashAreRefused) {
  // A repeated key and a key without its leading "/" both make build fail.
  EXPECT_FALSE(BuiltAssetTable::build({{"/a", {}}, {"/a", {}}}, 1));
  EXPECT_FALSE(BuiltAssetTable::build({{"a", {}}}, 1));
}

TEST(AssetTable, AStreamMustYieldExactlyItsSize) {
  Bytes plain(5000, 'z');
  plain.push_back('!');
  auto stream = brotli_compress(plain, 11);
  ASSERT_TRUE(stream);
  // 5000 repeated bytes plus one make 5001, so the stream must be under 500 bytes at quality 11.
  EXPECT_LT(stream->size(), plain.size() / 10);
  EXPECT_EQ(brotli_decompress(*stream, plain.size()), plain);
  EXPECT_FALSE(brotli_decompress(*stream, plain.size() - 1)) << "longer than declared";
  EXPECT_FALSE(brotli_decompress(*stream, plain.size() + 1)) << "shorter than declared";
  Bytes cut(stream->begin(), stream->begin() + stream->size() / 2);
  EXPECT_FALSE(brotli_decompress(cut, plain.size()));
  EXPECT_FALSE(brotli_decompress(bytes_of("not brotli at all"), 17));
  // Empty input still compresses to a stream, one that yields zero bytes.
  auto empty = brotli_compress({}, 11);
  ASSERT_TRUE(empty);
  EXPECT_EQ(brotli_decompress(*empty, 0), Bytes());
}

TEST(AssetTable, ScriptHashesAreTheBase64DigestInQuotes) {
  // SHA-256 of "abc" (FIPS 180-2 test vector) in standard Base64.
  EXPECT_EQ(script_hash_source(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 is "'sha256-" (8) plus the 44 Base64 characters of a 32-byte digest plus the closing quote
  // (1).
  EXPECT_EQ(script_hash_source({}).size(), 53u);
}

}  // namespace
}  // namespace ov::webview
