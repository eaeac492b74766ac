// ov-asset-gen: writes the embedded asset table as C++ source.
//
//   ov-asset-gen --root <folder> --output <file.cpp> --namespace <ns>
//                --function <name> [--script <key>]... [--quality <0..11>] <key>...
//
// Each key ("/build/renderer.js") names the file <folder>/build/renderer.js.
// The source defines `ov::webview::EmbeddedAssets <ns>::<name>()`: the table
// with one Brotli stream per file and the content-security hashes of the
// --script files, in the order given. The output is rewritten only when its
// text changes, so an unchanged table compiles nothing again. No network, no
// clock: the same files give the same source.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov-webview/asset_table.h"

namespace {

namespace fs = std::filesystem;
using ov::webview::Bytes;

struct Options {
  fs::path root;
  fs::path output;
  std::string ns;
  std::string function;
  std::vector<std::string> scripts;
  std::vector<std::string> keys;
  int quality = 11;
};

int usage(const std::string& problem) {
  std::fprintf(stderr, "ov-asset-gen: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: ov-asset-gen --root <folder> --output <file.cpp> --namespace <ns> --function <name> "
               "[--script <key>]... [--quality <0..11>] <key>...\n");
  return 2;
}

std::optional<Bytes> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A C++ string literal of the bytes: printable ASCII as itself, everything
// else as a three-digit octal escape (which never swallows a following
// digit), in lines of about 120 characters. '?' is escaped too: two of them
// before certain characters would read as a trigraph, which the compiler
// warns about.
void write_literal(std::string& out, std::span<const uint8_t> bytes) {
  size_t line = 0;
  out += "    \"";
  for (uint8_t b : bytes) {
    if (line >= 120) {
      out += "\"\n    \"";
      line = 0;
    }
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"' && b != '?') {
      out += static_cast<char>(b);
      line += 1;
    } else {
      out += fmt::format("\\{:03o}", b);
      line += 4;
    }
  }
  out += "\"";
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--root" || a == "--output" || a == "--namespace" || a == "--function" || a == "--script" ||
        a == "--quality") {
      auto v = value();
      if (!v) return usage(a + " needs a value");
      if (a == "--root") o.root = *v;
      if (a == "--output") o.output = *v;
      if (a == "--namespace") o.ns = *v;
      if (a == "--function") o.function = *v;
      if (a == "--script") o.scripts.push_back(*v);
      if (a == "--quality") o.quality = std::atoi(v->c_str());
    } else if (a.starts_with("--")) {
      return usage("unknown option " + a);
    } else {
      o.keys.push_back(a);
    }
  }
  if (o.root.empty() || o.output.empty() || o.ns.empty() || o.function.empty() || o.keys.empty()) {
    return usage("--root, --output, --namespace, --function and at least one key are required");
  }

  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<std::string> hashes(o.scripts.size());
  for (const auto& key : o.keys) {
    if (!key.starts_with('/')) return usage("asset key " + key + " does not begin with /");
    const fs::path path = o.root / key.substr(1);
    auto bytes = read_bytes(path);
    if (!bytes) {
      std::fprintf(stderr, "ov-asset-gen: cannot read %s (the page scripts are built by `npm run build` in web/)\n",
                   path.c_str());
      return 1;
    }
    for (size_t s = 0; s < o.scripts.size(); ++s) {
      if (o.scripts[s] == key) hashes[s] = ov::webview::script_hash_source(*bytes);
    }
    files.emplace_back(key, std::move(*bytes));
  }
  for (size_t s = 0; s < o.scripts.size(); ++s) {
    if (hashes[s].empty()) return usage("script " + o.scripts[s] + " is not one of the keys");
  }

  auto built = ov::webview::BuiltAssetTable::build(std::move(files), o.quality);
  if (!built) {
    std::fprintf(stderr, "ov-asset-gen: %s\n", built.error().c_str());
    return 1;
  }

  std::string src;
  size_t plain_total = 0;
  size_t compressed_total = 0;
  for (const auto& entry : built->table().entries()) {
    plain_total += entry.plain_size;
    compressed_total += entry.data.size();
  }
  src += fmt::format(
      "// Generated by ov-asset-gen from {} files ({} bytes, {} compressed); do not edit.\n"
      "#include \"ov-webview/asset_table.h\"\n\n"
      "namespace {} {{\nnamespace {{\n\n",
      o.keys.size(), plain_total, compressed_total, o.ns);
  const auto entries = built->table().entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    src += fmt::format("// {}: {} bytes\nconstexpr unsigned char kAsset{}[{}] =\n", entries[i].key,
                       entries[i].plain_size, i, entries[i].data.size() + 1);
    write_literal(src, entries[i].data);
    src += ";\n\n";
  }
  src += "constexpr ov::webview::WebAsset kEntries[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    src += fmt::format("    {{{}, {{kAsset{}, {}}}, {}}},\n", cpp_string(entries[i].key), i, entries[i].data.size(),
                       entries[i].plain_size);
  }
  src += "};\n\nconstexpr uint16_t kSlots[] = {";
  const auto& slots = built->slots().slots;
  for (size_t i = 0; i < slots.size(); ++i) src += fmt::format("{}{}", i % 32 == 0 ? "\n    " : " ", slots[i]) + ",";
  src += "\n};\n\n}  // namespace\n\n";
  src += fmt::format("ov::webview::EmbeddedAssets {}() {{\n  return ov::webview::EmbeddedAssets{{\n", o.function);
  src += fmt::format("      .table = ov::webview::AssetTable(kEntries, kSlots, {}ull),\n", built->slots().seed);
  src += "      .script_hashes = {";
  for (size_t s = 0; s < hashes.size(); ++s) src += (s ? ", " : "") + cpp_string(hashes[s]);
  src += "},\n  };\n}\n\n";
  src += fmt::format("}}  // namespace {}\n", o.ns);

  // Only a changed table touches the file.
  if (auto current = read_bytes(o.output); current && std::string(current->begin(), current->end()) == src) {
    return 0;
  }
  const fs::path temp = o.output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out.flush()) {
      std::fprintf(stderr, "ov-asset-gen: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temp, o.output, ec);
  if (ec) {
    std::fprintf(stderr, "ov-asset-gen: cannot write %s: %s\n", o.output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
