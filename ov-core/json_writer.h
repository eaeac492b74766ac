#pragma once
// Writes JSON text straight from values, byte for byte as json::pretty would
// print the same tree, so that a large record need not become a tree first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/json.h"

namespace ov::core::json {

class PrettyWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; a value or a begin_* call must follow.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number(uint64_t value);
  void number(int64_t value);
  // Any value, e.g. a member kept as it was read.
  void value(const Json& value);

 private:
  struct Open {
    bool object;
    bool empty = true;
  };
  // Separator and indentation before an array element; nothing after a key.
  void before_value();
  void close(char bracket);
  void indent(size_t levels);
  void escaped(std::string_view text);

  std::string& out_;
  std::vector<Open> open_;
};

}  // namespace ov::core::json
