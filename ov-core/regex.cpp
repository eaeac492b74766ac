// Wraps PCRE2's 8-bit API, whose width macro must come before pcre2.h. The constructor compiles
// and JIT-compiles each pattern once. Every search goes through Impl::match_at, using per-thread
// match data and a per-thread context holding a large JIT stack, so threads share a Regex without
// locking. for_each_match and both replace calls run Impl::each, which walks matches left to right
// and always advances past empty ones.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "ov-core/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "ov-core/text.h"

namespace ov::core::regex {

namespace {

// The constructor aborts on more than fifteen capture groups, so this shared block always fits the
// whole match plus every group.
constexpr uint32_t kMaxGroups = 16;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// A match result in this block lasts only until the next match on the same thread, which is why
// to_match copies the spans out.
pcre2_match_data* thread_match_data() {
  // One block per thread, big enough for every fixed pattern, reused by all
  // calls on that thread.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(kMaxGroups, nullptr));
  return data.get();
}

struct MatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  // Reserved up to 16 MiB, used as needed: long lines with repeated groups
  // (a whole paragraph tested as a greeting) need more than the default.
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
  MatchContext() {
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchContext() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

pcre2_match_context* thread_match_context() {
  thread_local MatchContext mc;
  return mc.context;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  bool utf = false;
  uint32_t groups = 0;
  ~Impl() { pcre2_code_free(code); }

  // Returns the number of filled pairs, 0 for no match.
  int match_at(std::string_view subject, size_t start, uint32_t options, pcre2_match_data* md) const {
    options |= utf ? PCRE2_NO_UTF_CHECK : 0;
    pcre2_match_context* context = thread_match_context();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                         context);
    // Beyond the machine-code matcher's stack, the interpreter keeps its
    // backtracking state on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options | PCRE2_NO_JIT, md, context);
    // Any negative code, whether no match or an error, becomes 0, so callers treat an error as no
    // match.
    return rc > 0 ? rc : 0;
  }

  Match to_match(pcre2_match_data* md, int rc) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.groups.resize(groups + 1);
    for (uint32_t i = 0; i <= groups; ++i) {
      // Groups past rc or marked PCRE2_UNSET stay matched == false, as (b)? does when b is absent.
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) m.groups[i] = {ov[2 * i], ov[2 * i + 1], true};
    }
    return m;
  }

  bool subject_ok(std::string_view subject) const { return !utf || is_valid_utf8(subject); }

  template <typename F>
  void each(std::string_view subject, F&& on_match) const {
    if (!subject_ok(subject)) return;
    pcre2_match_data* md = thread_match_data();
    size_t pos = 0;
    uint32_t options = 0;
    // Using <= allows a last empty match at the very end of the subject.
    while (pos <= subject.size()) {
      int rc = match_at(subject, pos, options, md);
      if (rc == 0) {
        // Only after an empty match (options set) does a failure mean just that no non-empty match
        // starts here.
        if (options == 0) return;
        // An empty match was found here before: step over one character.
        options = 0;
        pos += next_char_len(subject, pos);
        continue;
      }
      Match m = to_match(md, rc);
      on_match(m);
      pos = m.end();
      // For x* on "aé": an empty match at 0, then the anchored non-empty retry fails and the walk
      // steps 1 byte; an empty match at 1, then a step over the two-byte é to 3; an empty match at
      // 3; then pos 4 ends the loop, giving "-a-é-".
      options = m.start() == m.end() ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
  }

  size_t next_char_len(std::string_view s, size_t pos) const {
    if (pos >= s.size()) return 1;
    if (!utf) return 1;
    // In UTF mode the step covers a whole encoded character, so the next search starts on a
    // character boundary.
    return decode_utf8(s, pos).second;
  }
};

Regex::Regex(std::string_view pattern, Syntax syntax, Case case_mode) : impl_(std::make_unique<Impl>()) {
  // PCRE2_DOLLAR_ENDONLY stops $ from matching before a final newline.
  uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (syntax == Syntax::Unicode) options |= PCRE2_UTF | PCRE2_UCP;
  if (case_mode == Case::Insensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                              nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "fixed pattern does not compile at %zu: %s\n", static_cast<size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  impl_->utf = syntax == Syntax::Unicode;
  // The capture count excludes group 0, hence the + 1 when checking against kMaxGroups.
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
  if (impl_->groups + 1 > kMaxGroups) {
    std::fprintf(stderr, "fixed pattern has too many groups\n");
    std::abort();
  }
  // Compiling to machine code is an optimisation only; without it the
  // interpreter gives the same results.
  (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::is_match(std::string_view subject) const {
  if (!impl_->subject_ok(subject)) return false;
  return impl_->match_at(subject, 0, 0, thread_match_data()) > 0;
}

std::optional<Match> Regex::find(std::string_view subject, size_t start) const {
  // A start past the end gives nullopt before any search; start == size may still find an empty
  // match.
  if (start > subject.size() || !impl_->subject_ok(subject)) return std::nullopt;
  pcre2_match_data* md = thread_match_data();
  int rc = impl_->match_at(subject, start, 0, md);
  if (rc == 0) return std::nullopt;
  return impl_->to_match(md, rc);
}

void Regex::for_each_match(std::string_view subject, const std::function<void(const Match&)>& on_match) const {
  impl_->each(subject, on_match);
}

std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<void(std::string&, const Match&)>& produce) const {
  std::string out;
  size_t copied = 0;
  bool any = false;
  impl_->each(subject, [&](const Match& m) {
    if (!any) out.reserve(subject.size());
    any = true;
    // Matches arrive in order and never overlap, so start >= copied and this copies the gap since
    // the last match.
    out.append(subject.substr(copied, m.start() - copied));
    produce(out, m);
    copied = m.end();
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all_with(subject, [&](std::string& out, const Match& m) {
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c == '$' && i + 1 < replacement.size()) {
        char d = replacement[i + 1];
        if (d == '$') {
          out += '$';
          ++i;
          continue;
        }
        if (d >= '0' && d <= '9') {
          // Only one digit is read, so "$12" is group 1 followed by "2"; $0 gives the whole match,
          // and a group the match lacks gives nothing.
          size_t g = static_cast<size_t>(d - '0');
          if (g < m.groups.size() && m.groups[g].matched)
            out.append(subject.substr(m.groups[g].start, m.groups[g].end - m.groups[g].start));
          ++i;
          continue;
        }
      }
      out += c;
    }
  });
}

}  // namespace ov::core::regex
