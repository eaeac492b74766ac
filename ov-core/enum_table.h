#pragma once
// Tables that give each value of an enumeration its texts in one row (name,
// code, message…), so that a new value is added in one place instead of in a
// switch per text.

#include <cstddef>

namespace ov::core {

// The row whose `key` member is `value`. Every value has its row; should one
// be missing, the last row (by convention the catch-all) answers.
template <class Row, std::size_t N, class Key>
constexpr const Row& enum_row(const Row (&rows)[N], Key Row::*key, Key value) {
  for (const Row& row : rows)
    if (row.*key == value) return row;
  return rows[N - 1];
}

}  // namespace ov::core
