// The layouts the simulated desktop ships with, as tables over the ANSI
// virtual key codes.

#include "ov-os/sim/sim_layouts.h"

#include "ov-core/unicode.h"

namespace ov::os::sim {

// Each UTF-8 entry is converted to UTF-16 once, here, so translate only looks it up.
TableLayout::TableLayout(std::map<uint16_t, std::string> keys) {
  for (auto& [code, text] : keys) keys_.emplace(code, ov::core::unicode::to_utf16(text));
}

// The modifier argument is ignored. Codes 128 and above give nullopt, while a lower code with no
// entry gives an empty string, so a caller can tell an unmapped key from one out of range.
std::optional<std::u16string> TableLayout::translate(uint16_t key_code, uint32_t) const {
  if (key_code >= 128) return std::nullopt;
  auto it = keys_.find(key_code);
  if (it == keys_.end()) return std::u16string();
  return it->second;
}

namespace {

// This is the base table keyed by ANSI virtual key code. Code 10 has no entry, and 36, 48 and 49
// give carriage return, tab and space.
std::map<uint16_t, std::string> us_keys() {
  return {{0, "a"},  {1, "s"},  {2, "d"},   {3, "f"},  {4, "h"},  {5, "g"},   {6, "z"},  {7, "x"},  {8, "c"},
          {9, "v"},  {11, "b"}, {12, "q"},  {13, "w"}, {14, "e"}, {15, "r"},  {16, "y"}, {17, "t"}, {18, "1"},
          {19, "2"}, {20, "3"}, {21, "4"},  {22, "6"}, {23, "5"}, {24, "="},  {25, "9"}, {26, "7"}, {27, "-"},
          {28, "8"}, {29, "0"}, {30, "]"},  {31, "o"}, {32, "u"}, {33, "["},  {34, "i"}, {35, "p"}, {36, "\r"},
          {37, "l"}, {38, "j"}, {39, "'"},  {40, "k"}, {41, ";"}, {42, "\\"}, {43, ","}, {44, "/"}, {45, "n"},
          {46, "m"}, {47, "."}, {48, "\t"}, {49, " "}, {50, "`"}};
}

// with copies `keys`, then overwrites or adds each change, so the last change for a code wins. For
// example, with(us_keys(), {{16, "z"}}) turns code 16 from "y" into "z" and leaves every other key
// as it was.
std::map<uint16_t, std::string> with(std::map<uint16_t, std::string> keys,
                                     std::initializer_list<std::pair<const uint16_t, std::string>> changes) {
  for (const auto& [code, text] : changes) keys[code] = text;
  return keys;
}

}  // namespace

// Every call builds a new table, so layouts from separate calls share nothing.
std::shared_ptr<const KeyLayoutData> us_layout() { return std::make_shared<TableLayout>(us_keys()); }

std::shared_ptr<const KeyLayoutData> dvorak_layout() {
  return std::make_shared<TableLayout>(with(
      us_keys(), {{12, "'"}, {13, ","}, {14, "."}, {15, "p"}, {17, "y"}, {16, "f"}, {32, "g"}, {34, "c"}, {31, "r"},
                  {35, "l"}, {33, "/"}, {30, "="}, {1, "o"},  {2, "e"},  {3, "u"},  {5, "i"},  {4, "d"},  {38, "h"},
                  {40, "t"}, {37, "n"}, {41, "s"}, {39, "-"}, {6, ";"},  {7, "q"},  {8, "j"},  {9, "k"},  {11, "x"},
                  {45, "b"}, {43, "w"}, {47, "v"}, {44, "z"}, {27, "["}, {24, "]"}}));
}

// German exchanges y and z on codes 16 and 6 and puts umlauts on 41, 39 and 33; all other keys
// stay as in the US table.
std::shared_ptr<const KeyLayoutData> german_layout() {
  return std::make_shared<TableLayout>(with(us_keys(), {{16, "z"}, {6, "y"}, {41, "ö"}, {39, "ä"}, {33, "ü"}}));
}

std::shared_ptr<const KeyLayoutData> french_layout() {
  return std::make_shared<TableLayout>(
      with(us_keys(), {{0, "q"}, {12, "a"}, {6, "w"}, {13, "z"}, {41, "m"}, {46, ","}, {43, ";"}, {47, ":"}}));
}

// Russian keeps the US digits and most punctuation. It replaces the letter keys with Cyrillic and
// code 44 with a period.
std::shared_ptr<const KeyLayoutData> russian_layout() {
  return std::make_shared<TableLayout>(with(
      us_keys(), {{0, "ф"},  {1, "ы"},  {2, "в"},  {3, "а"},  {4, "р"},  {5, "п"},  {6, "я"},  {7, "ч"},  {8, "с"},
                  {9, "м"},  {11, "и"}, {12, "й"}, {13, "ц"}, {14, "у"}, {15, "к"}, {16, "н"}, {17, "е"}, {31, "щ"},
                  {32, "г"}, {34, "ш"}, {35, "з"}, {37, "д"}, {38, "о"}, {40, "л"}, {45, "т"}, {46, "ь"}, {41, "ж"},
                  {39, "э"}, {33, "х"}, {30, "ъ"}, {43, "б"}, {47, "ю"}, {44, "."}}));
}

}  // namespace ov::os::sim
