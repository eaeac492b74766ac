/*
 * Builds compile-time tables that map key codes to names, macOS virtual key codes to key codes,
 * and binding tokens to key codes, and maps modifier codes to a kind and side. kKeyNames is
 * indexed by key code and serves both key_name and the single-character token lookup. kMacTable is
 * indexed by macOS code and serves both directions of the macOS mapping, the reverse one by linear
 * search. key_code_for_token uppercases its input, then tries single characters, then F-number
 * tokens, then the alias list. function_key_code repeats the F-key positions that make_key_names
 * fills, so the two must change together.
 */
#include "ov-hotkey/service/keys.h"

#include <array>
#include <charconv>
#include <string>

namespace ov::hotkey::service {
namespace {

constexpr std::size_t kNamedCodes = keys::kFn + 1;

// Fills names by code, and every slot left out stays an empty view, which key_name reports as no
// name. Code 0, and modifier codes such as 29, 42 and 125, stay unnamed this way.
constexpr std::array<std::string_view, kNamedCodes> make_key_names() {
  std::array<std::string_view, kNamedCodes> n{};
  n[1] = "Escape";
  constexpr std::string_view digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  for (int i = 0; i < 10; ++i) n[2 + i] = digits[i];
  n[12] = "-";
  n[13] = "=";
  n[14] = "Backspace";
  n[15] = "Tab";
  constexpr std::string_view row1[] = {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P"};
  for (int i = 0; i < 10; ++i) n[16 + i] = row1[i];
  n[26] = "[";
  n[27] = "]";
  n[28] = "Enter";
  constexpr std::string_view row2[] = {"A", "S", "D", "F", "G", "H", "J", "K", "L"};
  for (int i = 0; i < 9; ++i) n[30 + i] = row2[i];
  n[39] = ";";
  n[40] = "'";
  n[41] = "`";
  n[43] = "\\";
  constexpr std::string_view row3[] = {"Z", "X", "C", "V", "B", "N", "M"};
  for (int i = 0; i < 7; ++i) n[44 + i] = row3[i];
  n[51] = ",";
  n[52] = ".";
  n[53] = "/";
  n[57] = "Space";
  constexpr std::string_view f[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                    "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                    "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  // F1 to F10 sit at 59..68, F11 and F12 at 87 and 88, and F13 to F24 at 183..194.
  // function_key_code must return these same codes.
  for (int i = 0; i < 10; ++i) n[59 + i] = f[i];
  n[87] = f[10];
  n[88] = f[11];
  for (int i = 0; i < 12; ++i) n[183 + i] = f[12 + i];
  constexpr std::string_view nav[] = {"Home", "Up",   "PageUp",   "Left",   "Right",
                                      "End",  "Down", "PageDown", "Insert", "Delete"};
  for (int i = 0; i < 10; ++i) n[102 + i] = nav[i];
  n[274] = "Mouse3";
  n[275] = "Mouse4";
  n[276] = "Mouse5";
  n[464] = "Fn";
  return n;
}

constexpr auto kKeyNames = make_key_names();

// Marks macOS codes with no counterpart. Every code written from the pairs below is non-negative
// and no larger than 464, so all of them fit in int16 beside it.
constexpr std::int16_t kNoKey = -1;

// Index: macOS virtual key code 0..126; value: key code or kNoKey.
constexpr std::array<std::int16_t, 127> make_mac_table() {
  std::array<std::int16_t, 127> t{};
  for (auto& v : t) v = kNoKey;
  constexpr std::pair<int, int> pairs[] = {
      {0, 30},    {1, 31},    {2, 32},    {3, 33},    {4, 35},    {5, 34},    {6, 44},    {7, 45},
      {8, 46},    {9, 47},    {11, 48},   {12, 16},   {13, 17},   {14, 18},   {15, 19},   {16, 21},
      {17, 20},   {18, 2},    {19, 3},    {20, 4},    {21, 5},    {22, 7},    {23, 6},    {24, 13},
      {25, 10},   {26, 8},    {27, 12},   {28, 9},    {29, 11},   {30, 27},   {31, 24},   {32, 22},
      {33, 26},   {34, 23},   {35, 25},   {36, 28},   {37, 38},   {38, 36},   {39, 40},   {40, 37},
      {41, 39},   {42, 43},   {43, 51},   {44, 53},   {45, 49},   {46, 50},   {47, 52},   {48, 15},
      {49, 57},   {50, 41},   {51, 14},   {53, 1},    {54, 126},  {55, 125},  {56, 42},   {58, 56},
      {59, 29},   {60, 54},   {61, 100},  {62, 97},   {63, 464},  {64, 187},  {79, 188},  {80, 189},
      {90, 190},  {96, 63},   {97, 64},   {98, 65},   {99, 61},   {100, 66},  {101, 67},  {103, 87},
      {105, 183}, {106, 186}, {107, 184}, {109, 68},  {111, 88},  {113, 185}, {114, 110}, {115, 102},
      {116, 104}, {117, 111}, {118, 62},  {119, 107}, {120, 60},  {121, 109}, {122, 59},  {123, 105},
      {124, 106}, {125, 108}, {126, 103},
  };
  for (auto [mac, code] : pairs) t[mac] = static_cast<std::int16_t>(code);
  return t;
}

constexpr auto kMacTable = make_mac_table();

struct NamedKey {
  std::string_view name;
  KeyCode code;
};
// Multi-character tokens, spelled in uppercase because key_code_for_token uppercases its input
// before comparing. Two spellings can share a code: ENTER and RETURN both give 28.
constexpr NamedKey kTokenNames[] = {
    {"UP", 103},       {"FN", 464},       {"TAB", 15},       {"ESC", 1},          {"END", 107},
    {"HOME", 102},     {"DOWN", 108},     {"LEFT", 105},     {"SPACE", 57},       {"ENTER", 28},
    {"RIGHT", 106},    {"MINUS", 12},     {"EQUAL", 13},     {"RETURN", 28},      {"ESCAPE", 1},
    {"DELETE", 111},   {"INSERT", 110},   {"PAGEUP", 104},   {"MOUSE3", 274},     {"MOUSE4", 275},
    {"MOUSE5", 276},   {"PAGEDOWN", 109}, {"BACKSPACE", 14},
};

// Returns the code make_key_names filled for that F number. For example, 8 gives 58+8 = 66 and 13
// gives 170+13 = 183, while 0 or 25 gives none.
std::optional<KeyCode> function_key_code(unsigned number) {
  if (number >= 1 && number <= 10) return static_cast<KeyCode>(58 + number);
  if (number == 11) return KeyCode{87};
  if (number == 12) return KeyCode{88};
  if (number >= 13 && number <= 24) return static_cast<KeyCode>(170 + number);
  return std::nullopt;
}

// Rejects signs, spaces, or nothing at all after the F before any parsing happens.
bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Codes past kFn fail the size check, and unnamed codes hold empty views, so both give none.
std::optional<std::string_view> key_name(KeyCode code) {
  if (code >= kKeyNames.size() || kKeyNames[code].empty()) return std::nullopt;
  return kKeyNames[code];
}

// Indexes kMacTable directly; codes of 127 and up, and unmapped slots, give none.
std::optional<KeyCode> key_from_mac_keycode(std::uint16_t mac_code) {
  if (mac_code >= kMacTable.size() || kMacTable[mac_code] == kNoKey) return std::nullopt;
  return static_cast<KeyCode>(kMacTable[mac_code]);
}

// Scans from macOS code 0 upward and returns the first code whose entry equals the key. An
// unmapped key costs a full 127-entry scan and gives none.
std::optional<std::uint16_t> mac_keycode_from_key(KeyCode code) {
  for (std::size_t mac = 0; mac < kMacTable.size(); ++mac) {
    if (kMacTable[mac] == static_cast<std::int16_t>(code)) return static_cast<std::uint16_t>(mac);
  }
  return std::nullopt;
}

std::optional<KeyCode> key_code_for_token(std::string_view token) {
  // Works on an uppercased copy so that 'f13' and 'F13' parse alike; only ASCII a..z change.
  std::string upper(token);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.size() == 1) {
    // Letters, digits and the eleven punctuation keys are exactly the
    // one-character key names.
    for (std::size_t code = 0; code < kKeyNames.size(); ++code) {
      if (kKeyNames[code].size() == 1 && kKeyNames[code] == upper) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }
  // For example, 'f13' becomes 'F13', the rest '13' parses to 13, and function_key_code returns
  // 183. A lone 'F' never gets here, because it took the single-character path and got the F key's
  // code.
  if (upper.front() == 'F' && is_ascii_digits(std::string_view(upper).substr(1))) {
    unsigned number = 0;
    auto rest = std::string_view(upper).substr(1);
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // A number too large for unsigned makes from_chars report out of range, which gives none
    // rather than a wrapped value.
    if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
    return function_key_code(number);
  }
  // Tokens of any other length are matched whole against the alias list, so multi-character names
  // such as 'Backspace' are found here and not in kKeyNames.
  for (const auto& named : kTokenNames) {
    if (named.name == upper) return named.code;
  }
  return std::nullopt;
}

std::optional<ModifierKey> modifier_key(KeyCode code) {
  switch (code) {
    case keys::kLeftControl: return ModifierKey{ModifierKind::Control, ModifierSide::Left};
    case keys::kRightControl: return ModifierKey{ModifierKind::Control, ModifierSide::Right};
    case keys::kLeftShift: return ModifierKey{ModifierKind::Shift, ModifierSide::Left};
    case keys::kRightShift: return ModifierKey{ModifierKind::Shift, ModifierSide::Right};
    case keys::kLeftAlt: return ModifierKey{ModifierKind::Alt, ModifierSide::Left};
    case keys::kRightAlt: return ModifierKey{ModifierKind::Alt, ModifierSide::Right};
    case keys::kLeftMeta: return ModifierKey{ModifierKind::Meta, ModifierSide::Left};
    case keys::kRightMeta: return ModifierKey{ModifierKind::Meta, ModifierSide::Right};
    default: return std::nullopt;
  }
}

// Both sides of a modifier share one flag. The return after the switch is reached only for a value
// outside the four enumerators.
std::uint64_t modifier_event_flag(ModifierKind kind) {
  switch (kind) {
    case ModifierKind::Control: return 0x40000;
    case ModifierKind::Shift: return 0x20000;
    case ModifierKind::Alt: return 0x80000;
    case ModifierKind::Meta: return 0x100000;
  }
  return 0;
}

}  // namespace ov::hotkey::service
