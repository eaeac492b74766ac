#include "ov-webview/bridge_message.h"

#include <charconv>

namespace ov::webview {
namespace {

constexpr std::string_view kInvalidMessage = "invalid command message";

// Walks the members of the outermost object without building anything. It
// needs the text to be well formed only up to the member it reads.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  }

  std::optional<uint64_t> call_id() {
    std::optional<uint64_t> id;
    space();
    if (!take('{')) return id;
    for (;;) {
      space();
      std::string_view key;
      if (!string_token(key)) return id;
      space();
      if (!take(':')) return id;
      space();
      const char* value = p_;
      // A value cut short may be the start of another number: it never counts.
      if (!skip_value()) return id;
      if (is_id(key)) id = unsigned_integer(std::string_view(value, static_cast<size_t>(p_ - value)));
      space();
      if (!take(',')) return id;
    }
  }

 private:
  static bool is_id(std::string_view raw_key) {
    if (raw_key.find('\\') == std::string_view::npos) return raw_key == "\"id\"";
    const auto decoded = core::json::parse(raw_key);
    return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == "id";
  }

  // JSON's form of a non-negative integer: "0" or digits without a leading
  // zero; none when it does not fit 64 bits.
  static std::optional<uint64_t> unsigned_integer(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
  }

  static bool delimiter(char c) { return c == ',' || c == '}' || c == ']' || white(c); }
  static bool white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void space() {
    while (p_ < end_ && white(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // The quoted token at p_, quotes included.
  bool string_token(std::string_view& token) {
    const char* start = p_;
    if (!take('"')) return false;
    while (p_ < end_) {
      if (*p_ == '\\') {
        p_ += std::min<ptrdiff_t>(2, end_ - p_);
      } else if (*p_++ == '"') {
        token = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
      }
    }
    return false;
  }

  // Any one value; containers by counting their brackets, iteratively, so
  // that no nesting can exhaust the stack.
  bool skip_value() {
    if (p_ >= end_) return false;
    std::string_view ignored;
    if (*p_ == '"') return string_token(ignored);
    if (*p_ != '{' && *p_ != '[') {
      const char* start = p_;
      while (p_ < end_ && !delimiter(*p_)) ++p_;
      return p_ > start && p_ < end_;
    }
    size_t depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        if (!string_token(ignored)) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<uint64_t> recover_call_id(std::string_view text) { return MemberScanner(text).call_id(); }

std::expected<BridgeCallMessage, BridgeMessageRefusal> decode_bridge_message(std::string_view text) {
  auto message = core::json::parse(text);
  if (!message) return std::unexpected(BridgeMessageRefusal{recover_call_id(text), std::string(kInvalidMessage)});
  const Json* id = core::json::member(*message, "id");
  if (!id || !id->is_number_unsigned()) {
    return std::unexpected(BridgeMessageRefusal{std::nullopt, std::string(kInvalidMessage)});
  }
  BridgeCallMessage call{.id = id->get<uint64_t>()};
  const std::string* cmd = core::json::string_member(*message, "cmd");
  if (!cmd) return std::unexpected(BridgeMessageRefusal{call.id, std::string(kInvalidMessage)});
  call.cmd = *cmd;
  if (auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected(BridgeMessageRefusal{call.id, fmt::format("invalid arguments for command {}", call.cmd)});
    }
    call.args = std::move(*args);
  }
  return call;
}

}  // namespace ov::webview
