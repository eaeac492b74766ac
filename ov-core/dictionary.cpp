#include "ov-core/dictionary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <unordered_set>

#include "ov-core/config/rules.h"
#include "ov-core/line_tidy.h"
#include "ov-core/memory.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ov::core::dictionary {

namespace {

constexpr std::string_view kProductName = "Orvane";

// unicode::is_word_character of an ASCII character, without the call.
constexpr bool ascii_word(unsigned char c) { return is_ascii_alnum(static_cast<char>(c)) || c == '_'; }

// Whether the match's character at or before `edge` is of a script written
// without spaces: its words run into whatever stands beside them, so that
// side is a boundary.
bool unspaced_at(std::string_view t, size_t edge) {
  return static_cast<unsigned char>(t[edge]) >= 0x80 && unicode::is_unspaced_script(decode_utf8(t, edge).first);
}
bool unspaced_before(std::string_view t, size_t edge) {
  return static_cast<unsigned char>(t[edge - 1]) >= 0x80 &&
         unicode::is_unspaced_script(decode_utf8_before(t, edge).first);
}

// A word character that joins a neighbouring word: one of a script written
// without spaces never does.
bool joining_word_character(char32_t c) { return unicode::is_word_character(c) && !unicode::is_unspaced_script(c); }

// Whether the character ending at `end` continues a word into a match that
// starts there.
bool word_before(std::string_view t, size_t end) {
  if (end == 0) return false;
  const auto c = static_cast<unsigned char>(t[end - 1]);
  const bool word = c < 0x80 ? ascii_word(c) : joining_word_character(decode_utf8_before(t, end).first);
  return word && !unspaced_at(t, end);
}

// The character at `at` after a match: whether it continues the word, and
// whether it is a combining mark (which belongs to the match's last letter,
// so no match may end before it, whatever its mode).
struct After {
  bool word = false;
  bool mark = false;
};
After char_after(std::string_view t, size_t at) {
  if (at == t.size()) return {};
  const auto c = static_cast<unsigned char>(t[at]);
  After after;
  if (c < 0x80) {
    after.word = ascii_word(c);
  } else {
    const char32_t cp = decode_utf8(t, at).first;
    after = {joining_word_character(cp), unicode::is_combining_mark(cp)};
  }
  after.word = after.word && !unspaced_before(t, at);
  return after;
}

// Whether the needle's bytes between its first and last stand at `at` (whose
// first and last bytes match): most needles are short words.
inline bool middle_matches(const char* at, std::string_view needle) {
  const size_t n = needle.size();
  if (n <= 2) return true;
  if (n == 3) return at[1] == needle[1];
  return std::memcmp(at + 1, needle.data() + 1, n - 2) == 0;
}

#if defined(__x86_64__)
// The first candidate in `mask` (bit j stands for position i + j, where the
// needle's first and last bytes match) at which the whole needle stands.
size_t first_verified(const char* s, size_t i, uint32_t mask, std::string_view needle) {
  for (; mask != 0; mask &= mask - 1) {
    const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
    if (middle_matches(s + at, needle)) return at;
  }
  return std::string::npos;
}

// find_bytes thirty-two bytes at a time; when the haystack is shorter than a
// block, `i` ends where the scalar search is to go on.
__attribute__((target("avx2"))) size_t find_bytes_avx2(std::string_view haystack, std::string_view needle, size_t& i) {
  const size_t n = needle.size();
  const char* s = haystack.data();
  const auto candidates = [s, n, first = needle[0], last = needle[n - 1]](size_t at)
                              __attribute__((target("avx2"))) {
    const __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
    const __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + n - 1));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(at_first, _mm256_set1_epi8(first)), _mm256_cmpeq_epi8(at_last, _mm256_set1_epi8(last)))));
  };
  const size_t blocks_end = haystack.size() - (n - 1);  // one past the last start
  for (; i + 32 <= blocks_end; i += 32) {
    if (const size_t at = first_verified(s, i, candidates(i), needle); at != std::string::npos) return at;
  }
  // The rest as one more block that ends at the last start, less what the
  // blocks before covered.
  if (i < blocks_end && blocks_end >= 32) {
    const size_t back = blocks_end - 32;
    const size_t at = first_verified(s, back, candidates(back) & (~uint32_t{0} << (i - back)), needle);
    i = blocks_end;
    return at;
  }
  return std::string::npos;
}
#endif

// The first position of `needle` in `haystack`, or npos. With AVX2, candidates are found thirty-two bytes at a time
// by the needle's first and last bytes and only those are compared in full.
size_t find_bytes(std::string_view haystack, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return 0;
  if (n > haystack.size()) return std::string::npos;
  const char* s = haystack.data();
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 2) {
    size_t i = 0;
    if (const size_t at = find_bytes_avx2(haystack, needle, i); at != std::string::npos) return at;
    for (; i + n <= haystack.size(); ++i) {
      if (s[i] == needle[0] && s[i + n - 1] == needle[n - 1] && middle_matches(s + i, needle)) return i;
    }
    return std::string::npos;
  }
#endif
  if (n == 1) {
    const void* hit = std::memchr(s, needle[0], haystack.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : std::string::npos;
  }
  const void* hit = memmem(s, haystack.size(), needle.data(), n);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : std::string::npos;
}

}  // namespace

// The slots of the literal pass's chunk filter: single bytes, hashed byte
// pairs and hashed triples of folded text, each a mask of the chunks that
// hold one.
struct LiteralIndex {
  static constexpr size_t kSlots = 8192;
  static unsigned byte_slot(char a) { return static_cast<unsigned char>(a); }
  // Two bytes as one 16-bit number.
  static unsigned pair_key(char a, char b) {
    return (unsigned{static_cast<unsigned char>(a)} << 8) | static_cast<unsigned char>(b);
  }
  static unsigned pair_slot(char a, char b) { return 2048 + ((pair_key(a, b) * 2654435761u) >> 21); }
  static unsigned triple_slot(const char* s) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(s[0])} << 16) |
                       (uint32_t{static_cast<unsigned char>(s[1])} << 8) | static_cast<unsigned char>(s[2]);
    return 4096 + ((v * 2654435761u) >> 20);
  }

  struct Span {
    uint32_t from = 0;
    uint32_t count = 0;
  };
  // Byte pairs that some folded `incorrect` holds: the text is cut into
  // chunks only between two ASCII bytes that form none of them, so no match
  // ever runs over a cut.
  std::vector<uint64_t> pattern_pairs = std::vector<uint64_t>(65536 / 64);
  std::vector<Span> needs;   // per literal: the slots each occurrence of its `incorrect` sets
  std::vector<Span> brings;  // per literal: the slots its folded correction sets
  std::vector<uint16_t> slots;

  bool cuts_between(char a, char b) const {
    if (static_cast<unsigned char>(a) >= 0x80 || static_cast<unsigned char>(b) >= 0x80) return false;
    const unsigned pair = pair_key(a, b);
    return !(pattern_pairs[pair >> 6] & (uint64_t{1} << (pair & 63)));
  }
  std::span<const uint16_t> of(Span s) const { return std::span<const uint16_t>(slots).subspan(s.from, s.count); }
};

namespace {

// Appends the filter slots of `s` (a slot may come twice, which costs less
// than sorting them out): all of its bytes, pairs and triples with `all`,
// else only what every occurrence must set (its triples, or its pair or byte
// when it is shorter).
LiteralIndex::Span add_slots(std::vector<uint16_t>& out, std::string_view s, bool all) {
  const auto from = static_cast<uint32_t>(out.size());
  if (all || s.size() == 1) {
    for (char c : s) out.push_back(static_cast<uint16_t>(LiteralIndex::byte_slot(c)));
  }
  if (all || s.size() == 2) {
    for (size_t i = 0; i + 1 < s.size(); ++i)
      out.push_back(static_cast<uint16_t>(LiteralIndex::pair_slot(s[i], s[i + 1])));
  }
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    out.push_back(static_cast<uint16_t>(LiteralIndex::triple_slot(s.data() + i)));
  return {from, static_cast<uint32_t>(out.size()) - from};
}

std::shared_ptr<const LiteralIndex> build_literal_index(const std::vector<CompiledEntry>& literals) {
  auto index = std::make_shared<LiteralIndex>();
  for (const auto& e : literals) {
    for (size_t i = 0; i + 1 < e.folded.size(); ++i) {
      const unsigned pair = LiteralIndex::pair_key(e.folded[i], e.folded[i + 1]);
      index->pattern_pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
    index->needs.push_back(add_slots(index->slots, e.folded, false));
    index->brings.push_back(add_slots(index->slots, e.folded_correction, true));
  }
  return index;
}

}  // namespace

// The literal pass's working memory: the current text in chunks (each with
// its ASCII-lower-cased copy), the chunk filter, and spares for rebuilding a
// chunk.
struct LiteralBuffers {
  struct Chunk {
    std::string text;
    std::string folded;
  };
  std::vector<Chunk> chunks;  // the first ones in use; the rest keep their memory
  std::vector<uint64_t> masks = std::vector<uint64_t>(LiteralIndex::kSlots);
  std::string spare_text;
  std::string spare_folded;
  std::vector<size_t> inserted;
  struct Found {
    uint32_t chunk;
    uint32_t from;  // into `starts`
    uint32_t count;
  };
  std::vector<Found> found;
  std::vector<size_t> starts;
};

struct MatchBuffers::Parts {
  LiteralBuffers literal;
  SmartBuffers smart;
};

MatchBuffers::MatchBuffers() : parts(std::make_unique<Parts>()) {}
MatchBuffers::~MatchBuffers() = default;
MatchBuffers::MatchBuffers(MatchBuffers&&) noexcept = default;
MatchBuffers& MatchBuffers::operator=(MatchBuffers&&) noexcept = default;

namespace {

// The current text of the literal pass, cut into at most 64 chunks where no
// entry's match can run over the cut, with a filter that tells for each
// single byte, byte pair and triple (hashed) which chunks hold it. An entry
// searches only the chunks that hold all the triples of its `incorrect`, and
// a replacement rebuilds only its chunk. After a replacement the filter only
// gains what the inserted text brings and what lies across its ends; what
// disappeared stays set, which costs a needless search at most. A cut whose
// two bytes a replacement turned into a pair some entry holds is removed
// (its chunks merge).
class LiteralText {
 public:
  using Chunk = LiteralBuffers::Chunk;
  static constexpr size_t kMaxChunks = 64;
  // Chunks of at least this share of the text, so that there are fewer than
  // kMaxChunks.
  static constexpr size_t kChunkParts = 48;

  LiteralText(std::string_view text, const LiteralIndex& index, LiteralBuffers& buffers)
      : index_(index), b_(buffers) {
    std::string& folded = b_.spare_folded;
    folded.assign(text);
    for (char& c : folded) c = unicode::ascii_lower(c);
    std::fill(b_.masks.begin(), b_.masks.end(), 0);
    const size_t least = text.size() / kChunkParts + 1;
    size_t start = 0;
    for (size_t i = start + least; i < text.size(); ++i) {
      if (!index_.cuts_between(folded[i - 1], folded[i])) continue;
      add_chunk(text.substr(start, i - start), std::string_view(folded).substr(start, i - start));
      start = i;
      i = start + least - 1;
    }
    add_chunk(text.substr(start), std::string_view(folded).substr(start));
  }

  std::string take_text() const {
    size_t size = 0;
    for (size_t c = 0; c < count_; ++c) size += b_.chunks[c].text.size();
    std::string out;
    out.reserve(size);
    for (size_t c = 0; c < count_; ++c) out += b_.chunks[c].text;
    return out;
  }

  // Entry number `k` over the current text; true when the text changed.
  bool apply(const CompiledEntry& e, size_t k) {
    uint64_t candidates = count_ == kMaxChunks ? ~uint64_t{0} : (uint64_t{1} << count_) - 1;
    for (uint16_t slot : index_.of(index_.needs[k])) {
      candidates &= b_.masks[slot];
      if (candidates == 0) return false;
    }
    // Every chunk is searched before any is rebuilt: the checks at a chunk's
    // ends read its neighbours as they were before this entry.
    b_.found.clear();
    b_.starts.clear();
    for (; candidates != 0; candidates &= candidates - 1) {
      const auto c = static_cast<uint32_t>(std::countr_zero(candidates));
      const auto from = static_cast<uint32_t>(b_.starts.size());
      if (search(e, c)) {
        b_.found.push_back({c, from, static_cast<uint32_t>(b_.starts.size()) - from});
      } else {
        b_.starts.resize(from);  // nothing to rebuild
      }
    }
    if (b_.found.empty()) return false;
    for (const auto& f : b_.found)
      rebuild(f.chunk, std::span<const size_t>(b_.starts).subspan(f.from, f.count), e, k);
    for (size_t i = count_ - 1; i-- > 0;) {
      const Chunk& a = b_.chunks[i];
      const Chunk& z = b_.chunks[i + 1];
      if (a.folded.empty() || z.folded.empty() || !index_.cuts_between(a.folded.back(), z.folded.front())) merge(i);
    }
    return true;
  }

 private:
  void add_chunk(std::string_view text, std::string_view folded) {
    if (b_.chunks.size() == count_) b_.chunks.emplace_back();
    Chunk& chunk = b_.chunks[count_];
    chunk.text.assign(text);
    chunk.folded.assign(folded);
    note_range(count_);
    ++count_;
  }

  // The matches of `e` in chunk `c`, appended to `starts`; true when one of
  // them changes the text.
  bool search(const CompiledEntry& e, size_t c) {
    const Chunk& chunk = b_.chunks[c];
    const std::string& t = chunk.text;
    const size_t n = e.incorrect.size();
    if (n > t.size()) return false;
    bool changes = false;
    size_t from = 0;
    const auto at = reinterpret_cast<const unsigned char*>(t.data());
    while (true) {
      const size_t found = find_bytes(std::string_view(chunk.folded).substr(from), e.folded);
      if (found == std::string::npos) break;
      const size_t p = from + found;
      bool ok = (at[p] & 0xC0) != 0x80;  // a character start
      if (ok && e.case_sensitive) ok = same_bytes(t.data() + p, e.incorrect.data(), n);
      // A whole word needs no letter before it: most occurrences of a short
      // word stand inside longer words and fail here, before the character
      // after them is read.
      if (ok && e.whole_words) {
        if (p > 0) {
          ok = !word_before(t, p);
        } else if (c > 0) {
          ok = !ascii_word(static_cast<unsigned char>(b_.chunks[c - 1].text.back()));
        }
      }
      if (ok) {
        // Across a cut stand ASCII characters, never a combining mark.
        After after;
        if (p + n < t.size()) {
          after = char_after(t, p + n);
        } else if (c + 1 < count_) {
          after.word = ascii_word(static_cast<unsigned char>(b_.chunks[c + 1].text.front()));
        }
        ok = !after.mark && (!e.whole_words || !after.word);
      }
      if (!ok) {
        from = p + 1;
        continue;
      }
      b_.starts.push_back(p);
      // A match whose correction reproduces the matched text changes nothing.
      changes = changes || e.correction.size() != n || !same_bytes(t.data() + p, e.correction.data(), n);
      from = p + n;
    }
    return changes;
  }

  // Replaces the matched ranges of chunk `c` (in order, not overlapping) by
  // entry `k`'s correction.
  void rebuild(size_t c, std::span<const size_t> starts, const CompiledEntry& e, size_t k) {
    Chunk& chunk = b_.chunks[c];
    const size_t length = e.incorrect.size();
    // Built in the spare buffers, which then swap with the chunk's: no
    // allocation once the buffers have grown.
    std::string& text = b_.spare_text;
    std::string& folded = b_.spare_folded;
    text.clear();
    folded.clear();
    const size_t size = chunk.text.size() + starts.size() * e.correction.size();
    text.reserve(size);
    folded.reserve(size);
    std::vector<size_t>& inserted = b_.inserted;
    inserted.clear();
    size_t copied = 0;
    for (size_t p : starts) {
      text.append(chunk.text, copied, p - copied);
      folded.append(chunk.folded, copied, p - copied);
      inserted.push_back(text.size());
      text += e.correction;
      folded += e.folded_correction;
      copied = p + length;
    }
    text.append(chunk.text, copied);
    folded.append(chunk.folded, copied);
    chunk.text.swap(text);
    chunk.folded.swap(folded);
    // Every occurrence has the same pieces inside; only those across its
    // two ends differ.
    for (uint16_t slot : index_.of(index_.brings[k])) set(slot, c);
    for (size_t at : inserted) {
      note_across(c, at);
      note_across(c, at + e.correction.size());
    }
  }

  // Chunk i + 1 joins chunk i.
  void merge(size_t i) {
    Chunk& a = b_.chunks[i];
    Chunk& z = b_.chunks[i + 1];
    const size_t join = a.text.size();
    a.text += z.text;
    a.folded += z.folded;
    std::rotate(b_.chunks.begin() + static_cast<long>(i) + 1, b_.chunks.begin() + static_cast<long>(i) + 2,
                b_.chunks.begin() + static_cast<long>(count_));
    --count_;
    // Bit i + 1 joins bit i; the bits above move down one.
    const uint64_t low = (uint64_t{2} << i) - 1;  // bits 0 to i
    for (uint64_t& m : b_.masks) {
      const uint64_t next = (m >> (i + 1)) & 1;
      const uint64_t high = i + 2 < 64 ? (m >> (i + 2)) << (i + 1) : 0;
      m = (m & low) | (next << i) | high;
    }
    note_across(i, join);
  }

  void set(unsigned slot, size_t c) { b_.masks[slot] |= uint64_t{1} << c; }

  // The pair and triples of chunk c that start before `at` and end after it.
  void note_across(size_t c, size_t at) {
    const std::string& f = b_.chunks[c].folded;
    const size_t size = f.size();
    if (at >= 1 && at + 1 <= size) set(LiteralIndex::pair_slot(f[at - 1], f[at]), c);
    for (size_t i = at >= 2 ? at - 2 : 0; i < at && i + 3 <= size; ++i)
      set(LiteralIndex::triple_slot(f.data() + i), c);
  }

  void note_range(size_t c) {
    const std::string& f = b_.chunks[c].folded;
    const uint64_t bit = uint64_t{1} << c;
    uint64_t* masks = b_.masks.data();
    const size_t size = f.size();
    for (size_t i = 0; i < size; ++i) {
      masks[LiteralIndex::byte_slot(f[i])] |= bit;
      if (i + 1 < size) masks[LiteralIndex::pair_slot(f[i], f[i + 1])] |= bit;
      if (i + 2 < size) masks[LiteralIndex::triple_slot(f.data() + i)] |= bit;
    }
  }

  const LiteralIndex& index_;
  LiteralBuffers& b_;
  size_t count_ = 0;
};

DictionaryEntry builtin(std::string_view incorrect) {
  std::string slug;
  for (char c : incorrect) {
    if (c == '\'') continue;
    slug += c == ' ' ? '-' : c;
  }
  return {"builtin-brand-" + slug, std::string(incorrect), std::string(kProductName), false, config::MatchMode::Word};
}

}  // namespace

const std::vector<SmartGroup>& CompiledDictionary::groups() const {
  static const std::vector<SmartGroup> none;
  return smart ? smart->groups() : none;
}

const std::vector<DictionaryEntry>& builtin_corrections() {
  static const std::vector<DictionaryEntry> rows = [] {
    std::vector<DictionaryEntry> out;
    for (std::string_view misheard :
         {"or vane", "our vane", "ore vane", "oar vane", "or vaine", "ore vain", "orvain", "orvaine", "orvayne",
          "orvan", "orvein", "orbane", "arvane", "orrvane", "orvanne", "orvaan", "ohrvane", "orvane"}) {
      out.push_back(builtin(misheard));
    }
    return out;
  }();
  return rows;
}

std::vector<DictionaryEntry> effective_dictionary_entries(std::vector<DictionaryEntry> entries) {
  std::unordered_set<std::string> keys;
  for (const auto& e : entries) keys.insert(config::dictionary_entry_key(e));
  for (const auto& b : builtin_corrections()) {
    if (!keys.contains(config::dictionary_entry_key(b))) entries.push_back(b);
  }
  return entries;
}

std::string unescape_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    switch (text[i + 1]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += c;
        continue;  // the next character is copied on its own
    }
    ++i;
  }
  return out;
}

bool is_block_correction(std::string_view unescaped) {
  return unescaped.empty() || unescaped.find_first_of("\n\r") != std::string_view::npos ||
         trim_ecmascript_whitespace(unescaped).empty();
}

CompiledDictionary compile_dictionary(const std::vector<DictionaryEntry>& entries) {
  std::vector<std::pair<size_t, const DictionaryEntry*>> order;
  order.reserve(entries.size());
  for (const auto& e : entries)
    if (!e.incorrect.empty()) order.emplace_back(unicode::utf16_length(e.incorrect), &e);
  // Longer phrases first, so they are replaced before shorter ones inside them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  CompiledDictionary out;
  // Groups are found by their correction through a table, so compiling stays
  // n log n however many distinct corrections there are.
  SmartGroupBuilder groups;
  out.literals.reserve(order.size());
  for (const auto& [length, e] : order) {
    std::string correction = unescape_backslashes(e->correction);
    const bool block = is_block_correction(correction);
    if (e->match_mode == config::MatchMode::Smart) groups.add(*e, correction, block);
    out.literals.push_back({e->incorrect, std::move(correction), e->case_sensitive,
                            e->match_mode != config::MatchMode::Exact, block, unicode::ascii_lower(e->incorrect)});
    out.literals.back().folded_correction = unicode::ascii_lower(out.literals.back().correction);
  }
  if (!groups.empty()) out.smart = std::make_shared<const SmartMatcher>(groups.take());
  out.literal_index = build_literal_index(out.literals);
  return out;
}

std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view input) {
  MatchBuffers buffers;
  return apply_compiled_dictionary(dictionary, input, buffers);
}

std::string apply_compiled_dictionary(const CompiledDictionary& dictionary, std::string_view input,
                                      MatchBuffers& buffers) {
  // A dictionary put together by hand has its index built here.
  std::shared_ptr<const LiteralIndex> index = dictionary.literal_index;
  if (!index || index->needs.size() != dictionary.literals.size()) index = build_literal_index(dictionary.literals);
  LiteralText current(unicode::to_valid_utf8(input), *index, buffers.parts->literal);
  bool tidy = false;
  for (size_t k = 0; k < dictionary.literals.size(); ++k) {
    if (current.apply(dictionary.literals[k], k) && dictionary.literals[k].block) tidy = true;
  }
  std::string text = current.take_text();
  if (dictionary.smart) {
    auto smart = dictionary.smart->apply(text, buffers.parts->smart);
    text = std::move(smart.text);
    tidy = tidy || smart.block_replaced;
  }
  if (tidy) text = tidy_block_lines(text);
  return text;
}

std::string apply_dictionary(const std::vector<DictionaryEntry>& entries, std::string_view text) {
  if (trim_ecmascript_whitespace(text).empty()) return std::string(text);
  const CompiledDictionary compiled = compile_dictionary(effective_dictionary_entries(entries));
  if (compiled.literals.empty() && !compiled.smart) return std::string(text);
  return apply_compiled_dictionary(compiled, text);
}

DictionaryCache::DictionaryCache() = default;
DictionaryCache::~DictionaryCache() = default;

void DictionaryCache::prepare(const config::DictionaryEntries& entries) {
  const auto kept = [&] {
    std::lock_guard lock(mutex_);
    return compiled_;
  }();
  // A compile's working tables are freed behind it; their pages go back
  // rather than staying resident beside the compiled form.
  if (compiled(entries) != kept) memory::release_free_memory();
}

std::shared_ptr<const CompiledDictionary> DictionaryCache::compiled(const config::DictionaryEntries& entries) {
  // The kept form serves the very rows it was compiled from, and equal rows
  // (a list read again from the same settings) after one comparison.
  const auto kept = [&]() -> std::shared_ptr<const CompiledDictionary> {
    std::lock_guard lock(mutex_);
    if (!compiled_) return nullptr;
    if (entries_.shares_rows_with(entries)) return compiled_;
    if (entries_.size() != entries.size() || entries_.rows() != entries.rows()) return nullptr;
    entries_ = entries;
    return compiled_;
  };
  if (auto found = kept()) return found;
  std::lock_guard compiling(compile_mutex_);
  if (auto found = kept()) return found;  // the compile waited for was this one
  auto fresh = std::make_shared<const CompiledDictionary>(compile_dictionary(effective_dictionary_entries(entries)));
  std::lock_guard lock(mutex_);
  entries_ = entries;
  compiled_ = fresh;
  return fresh;
}

std::string DictionaryCache::apply(const config::DictionaryEntries& entries, std::string_view text) {
  if (trim_ecmascript_whitespace(text).empty()) return std::string(text);
  const auto dictionary = compiled(entries);
  if (dictionary->literals.empty() && !dictionary->smart) return std::string(text);
  // Two texts at once (a retry beside a dictation) each get working memory.
  std::unique_lock buffers(buffers_mutex_, std::try_to_lock);
  if (!buffers.owns_lock()) return apply_compiled_dictionary(*dictionary, text);
  return apply_compiled_dictionary(*dictionary, text, buffers_);
}

}  // namespace ov::core::dictionary
