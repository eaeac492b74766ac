// The native registry and the pages' side of the bridge must agree: the same
// command names with the same argument keys (web/src/bridge/commands.ts), and
// every command a page's script names callable from that page's window.

#include "app/commands/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "ov-core/files.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kWebSrc = fs::path(OV_SOURCE_DIR) / "web" / "src";

std::string read_source(const fs::path& path) {
  auto text = ov::core::read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// Removes // and /* */ comments (the file has no comment markers in strings).
std::string without_comments(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      out += '\n';
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text between the brace at `open` and its match.
std::string_view braced(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  ADD_FAILURE() << "unbalanced braces";
  return {};
}

// Splits at `sep` where no bracket is open.
std::vector<std::string_view> split_top(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
    if (c == '}' || c == ']' || c == ')' || c == '>') --depth;
    if (c == sep && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The member names of an object type's body ("a: string; b?: number").
std::set<std::string> member_names(std::string_view body) {
  std::set<std::string> names;
  for (auto member : split_top(body, ';')) {
    member = trimmed(member);
    if (member.empty()) continue;
    std::string_view name = trimmed(member.substr(0, member.find(':')));
    if (name.ends_with('?')) name.remove_suffix(1);
    names.emplace(name);
  }
  return names;
}

// Command name → argument keys, as the pages' command map declares them.
std::map<std::string, std::set<std::string>> page_commands() {
  const std::string source = without_comments(read_source(kWebSrc / "bridge" / "commands.ts"));
  const std::string_view text = source;
  auto named_type = [&](std::string_view name) -> std::set<std::string> {
    const size_t at = text.find("interface " + std::string(name) + " {");
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no interface " << name;
      return {};
    }
    return member_names(braced(text, text.find('{', at)));
  };
  std::map<std::string, std::set<std::string>> commands;
  const size_t start = text.find("export interface Commands {");
  EXPECT_NE(start, std::string_view::npos);
  if (start == std::string_view::npos) return commands;
  for (auto entry : split_top(braced(text, text.find('{', start)), ';')) {
    entry = trimmed(entry);
    if (entry.empty()) continue;
    const std::string name(trimmed(entry.substr(0, entry.find(':'))));
    const std::string_view shape = braced(entry, entry.find('{'));
    std::set<std::string> keys;
    for (auto field : split_top(shape, ';')) {
      field = trimmed(field);
      if (!field.starts_with("args:")) continue;
      for (auto part : split_top(field.substr(5), '&')) {
        part = trimmed(part);
        if (part == "NoArgs" || part == "undefined") continue;
        auto names = part.starts_with('{') ? member_names(braced(part, 0)) : named_type(part);
        keys.insert(names.begin(), names.end());
      }
    }
    commands[name] = std::move(keys);
  }
  return commands;
}

TEST(CommandContract, TheRegistryAndThePagesListTheSameCommandsAndArguments) {
  const auto pages = page_commands();
  ASSERT_GT(pages.size(), 70u) << "the command map was not read";
  std::map<std::string, std::set<std::string>> native;
  for (const auto& [name, command] : command_registry().commands()) {
    native[name] = std::set<std::string>(command.args.begin(), command.args.end());
    EXPECT_EQ(native[name].size(), command.args.size()) << name << " declares a key twice";
  }
  EXPECT_EQ(native, pages);
}

// Every command a page's script names is one its window may call: the
// indicator page's scripts under src/indicator, the main page's everywhere
// else (the bridge folder is shared and names every command).
TEST(CommandContract, EachPageNamesOnlyCommandsItsWindowMayCall) {
  const std::regex literal(R"re("([a-z][a-z0-9_]*)")re");
  std::map<std::string, std::set<std::string>> called;  // window → commands named
  for (const auto& file : fs::recursive_directory_iterator(kWebSrc)) {
    const auto path = file.path();
    if (!file.is_regular_file() || path.extension() != ".ts" || path.string().ends_with(".test.ts")) continue;
    const auto relative = path.lexically_relative(kWebSrc).string();
    if (relative.starts_with("bridge/")) continue;
    const std::string window = relative.starts_with("indicator/") ? "indicator" : "main";
    const std::string text = read_source(path);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      if (command_registry().find(name)) called[window].insert(name);
    }
  }
  // The indicator page's own commands and nothing else.
  std::set<std::string> indicator_commands;
  for (const auto& [name, command] : command_registry().commands()) {
    EXPECT_EQ(command.windows.size(), 1u) << name << " belongs to one page";
    if (command.windows == kIndicatorOnly) indicator_commands.insert(name);
  }
  EXPECT_EQ(called["indicator"], indicator_commands);
  for (const auto& name : called["main"]) {
    const auto& windows = command_registry().find(name)->windows;
    EXPECT_NE(std::find(windows.begin(), windows.end(), "main"), windows.end())
        << "the main page names " << name << ", which its window may not call";
  }
  EXPECT_GT(called["main"].size(), 50u) << "the main page's sources were not read";
}

}  // namespace
}  // namespace orvane::commands
