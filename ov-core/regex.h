#pragma once
// Thin wrapper over PCRE2 for the fixed patterns of the text transforms.
//
// Every pattern is compiled with "$" matching only at the very end of the
// subject. `Syntax::Bytes` treats the subject as bytes with ASCII-only classes,
// word boundaries and case folding; `Syntax::Unicode` reads UTF-8 and gives
// \p{…}, \w and \b their Unicode meaning. A compiled `Regex` is immutable and
// may be shared by any number of threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::regex {

enum class Syntax { Bytes, Unicode };
enum class Case { Sensitive, Insensitive };

struct Span {
  size_t start = 0;
  size_t end = 0;
  bool matched = false;
};

struct Match {
  // groups[0] is the whole match; unmatched groups have matched == false.
  std::vector<Span> groups;
  size_t start() const { return groups[0].start; }
  size_t end() const { return groups[0].end; }
};

class Regex {
 public:
  // Compiles a fixed pattern. A pattern that does not compile is a programming
  // error and aborts with the compiler's message.
  Regex(std::string_view pattern, Syntax syntax, Case case_mode = Case::Sensitive);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // A Unicode pattern never matches a subject that is not well-formed UTF-8.
  bool is_match(std::string_view subject) const;
  std::optional<Match> find(std::string_view subject, size_t start = 0) const;
  // Calls `on_match` for every non-overlapping match, left to right.
  void for_each_match(std::string_view subject, const std::function<void(const Match&)>& on_match) const;
  // Replaces every match by `replacement`, in which "$1".."$9" stand for the
  // groups' texts (an unmatched group gives nothing) and "$$" for "$".
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Replaces every match by what `produce` appends to the output.
  std::string replace_all_with(std::string_view subject,
                               const std::function<void(std::string& out, const Match&)>& produce) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::core::regex
