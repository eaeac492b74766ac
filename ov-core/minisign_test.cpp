/*
 * Tests the minisign functions through their public calls, using keys built from fixed seeds. It
 * covers both signature forms round-tripped and verified, and the error that verify and
 * verify_hash (over a hash fed in pieces) name for each kind of tampering. It also covers
 * malformed signature texts, strict base64 and, when the tool is installed, files written by the
 * minisign tool.
 */
#include "ov-core/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "ov-core/files.h"

namespace ov::core::minisign {
namespace {

// The failure of a result, or Unavailable when it succeeded.
template <class T>
Error failure(const std::expected<T, Error>& result) {
  // A success maps to Unavailable, which no test here expects, so one EXPECT_EQ shows both that a
  // call failed and with which error.
  return result ? Error::Unavailable : result.error();
}

// Every seed byte is `fill` and every id byte is `id`, so key_from(8, 1) shares key_from(7, 1)'s
// id; the result is dereferenced unchecked, so seeding must succeed.
SecretKey key_from(uint8_t fill, uint8_t id) {
  KeyId key_id{};
  key_id.fill(id);
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *secret_key_from_seed(key_id, seed);
}

TEST(Minisign, WhatIsSignedVerifiesInBothFormsAndSurvivesItsText) {
  const auto key = key_from(7, 1);
  for (auto algorithm : {Algorithm::Legacy, Algorithm::Prehashed}) {
    // The tab shows that a trusted comment may hold any character but a line break and comes back
    // unchanged.
    auto signature = sign(key, "package bytes", algorithm, "timestamp:1\tversion:2.0.0");
    ASSERT_TRUE(signature);
    // Verifying the reparsed text, not the returned signature, covers signature_text and
    // parse_signature as well.
    auto parsed = parse_signature(signature_text(*signature));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->algorithm, algorithm);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tversion:2.0.0");
    EXPECT_TRUE(verify(public_key_of(key), *parsed, "package bytes"));
  }
  // The public key travels as 152 characters of base64 over its file.
  const std::string carried = public_key_base64(public_key_of(key));
  EXPECT_EQ(carried.size(), 152u);
  EXPECT_EQ(parse_public_key_base64(carried), public_key_of(key));
}

TEST(Minisign, EveryAlterationIsCaughtAndNamed) {
  const auto key = key_from(7, 1);
  const auto signature = *sign(key, "package bytes", Algorithm::Prehashed, "version:2.0.0");

  auto other_comment = signature;
  other_comment.trusted_comment = "version:9.9.9";
  auto flipped = signature;
  flipped.signature[5] ^= 1;
  // Same id, other key: the id check passes, so only the Ed25519 check can reject it, and that
  // reports InvalidSignature, not KeyMismatch.
  const auto forged_id = key_from(8, 1);  // another key that claims the same id

  struct Case {
    const char* name;
    PublicKey key;
    Signature signature;
    std::string message;
    Error expected;
  };
  const Case cases[] = {
      {"other message", public_key_of(key), signature, "package bytez", Error::InvalidSignature},
      {"signature bits", public_key_of(key), flipped, "package bytes", Error::InvalidSignature},
      {"trusted comment", public_key_of(key), other_comment, "package bytes", Error::InvalidComment},
      {"another key", public_key_of(key_from(9, 2)), signature, "package bytes", Error::KeyMismatch},
      {"another key, same id", public_key_of(forged_id), signature, "package bytes", Error::InvalidSignature},
  };
  for (const auto& c : cases) {
    auto checked = verify(c.key, c.signature, c.message);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.expected) << c.name;
    // The same verdict from the hash of the message, taken in pieces.
    MessageHash hash;
    // Splitting into "pac" and "kage bytes" must give the whole message's hash; in the
    // trusted-comment case the message is intact, so verify_hash must still reach the comment
    // check.
    hash.update(std::string_view(c.message).substr(0, 3));
    hash.update(std::string_view(c.message).substr(3));
    EXPECT_EQ(failure(verify_hash(c.key, c.signature, hash.finish())), c.expected) << c.name;
  }
  MessageHash whole;
  for (char c : std::string_view("package bytes")) whole.update(std::string_view(&c, 1));
  EXPECT_TRUE(verify_hash(public_key_of(key), signature, whole.finish()));
  // The legacy form signs the message itself: its hash proves nothing.
  const auto legacy = *sign(key, "package bytes", Algorithm::Legacy, "version:2.0.0");
  MessageHash of_legacy;
  of_legacy.update("package bytes");
  EXPECT_EQ(failure(verify_hash(public_key_of(key), legacy, of_legacy.finish())), Error::InvalidSignature);
}

TEST(Minisign, TextsOfAnotherShapeAreMalformed) {
  const std::string good = signature_text(*sign(key_from(7, 1), "m", Algorithm::Legacy, "c"));
  auto line = [&](size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  const std::string cases[] = {
      "",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n",               // three lines
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\nextra\n",
      "comment: x\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",  // not "untrusted comment: "
      line(0) + "\n" + line(1) + "\ncomment: c\n" + line(3) + "\n",     // not "trusted comment: "
      line(0) + "\n" + line(1).substr(0, 40) + "\n" + line(2) + "\n" + line(3) + "\n",  // short
      line(0) + "\n" + line(1) + " \n" + line(2) + "\n" + line(3) + "\n",               // a blank
      line(0) + "\nWVc" + line(1).substr(3) + "\n" + line(2) + "\n" + line(3) + "\n",   // algorithm "YW"
      // A carriage return of its own in a comment, which signing refuses to write.
      line(0) + "\r\r\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\rx\n" + line(3) + "\n",
  };
  for (const auto& text : cases) EXPECT_EQ(failure(parse_signature(text)), Error::Malformed) << text;
  // Line ends in "\r\n" and a missing last break are read as written.
  std::string crlf;
  // Joining the lines with "\r\n" and leaving the last unterminated tests both allowances at once.
  for (size_t i = 0; i < 4; ++i) crlf += line(i) + (i < 3 ? "\r\n" : "");
  EXPECT_TRUE(parse_signature(crlf));
}

TEST(Minisign, Base64IsReadOnlyInItsCanonicalForm) {
  EXPECT_EQ(base64_decode("QQ==").value_or("?"), "A");
  EXPECT_EQ(base64_decode("").value_or("?"), "");
  // Each breaks a rule of the strict decoder: short, misplaced or non-canonical padding and
  // trailing bits, or a blank, newline or carriage return.
  for (std::string_view bad : {"QQ=", "QR==", "Q Q=", "QQ==\n", "=QQ=", "QUJD\r"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

// The command-line tool's own files: its keys and both of its signature forms.
TEST(Minisign, ReadsAndVerifiesWhatTheMinisignToolWrites) {
  const char* tool = "/usr/bin/minisign";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-minisign-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the new directory.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // std::system returns the wait status, which is 0 only for a clean exit with status 0.
  auto run = [&](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run(fmt::format("{} -G -W -p {}/k.pub -s {}/k.key", tool, dir.string(), dir.string())), 0);
  ASSERT_TRUE(write_file_atomically(dir / "package", std::string(100000, 'p')));
  ASSERT_EQ(run(fmt::format("{} -S -s {}/k.key -m {}/package -x {}/hashed.sig -t 'version:1.2.3'", tool,
                            dir.string(), dir.string(), dir.string())),
            0);
  ASSERT_EQ(run(fmt::format("{} -S -l -s {}/k.key -m {}/package -x {}/legacy.sig -t 'version:1.2.3'", tool,
                            dir.string(), dir.string(), dir.string())),
            0);

  auto key = parse_public_key_file(*read_file(dir / "k.pub"));
  ASSERT_TRUE(key);
  for (const char* name : {"hashed.sig", "legacy.sig"}) {
    auto signature = parse_signature(*read_file(dir / name));
    ASSERT_TRUE(signature) << name;
    EXPECT_EQ(signature->algorithm, std::string_view(name) == "legacy.sig" ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "version:1.2.3");
    EXPECT_TRUE(verify(*key, *signature, std::string(100000, 'p'))) << name;
    // Changing every byte must fail the message signature in both forms, the legacy one over the
    // message and the prehashed one over its hash.
    EXPECT_EQ(failure(verify(*key, *signature, std::string(100000, 'q'))), Error::InvalidSignature);
  }
  // A failed ASSERT returns early and leaves the directory behind; cleanup runs only on success.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ov::core::minisign
