/*
 * Reads, writes, creates and checks minisign public keys and signatures with libsodium's Ed25519
 * signing and BLAKE2b hashing. Parsing splits the text into lines, decodes the base64 lines
 * strictly and slices the bytes: a two-byte algorithm tag, an eight-byte key id, then the key or
 * the signature. Checking compares key ids, then verifies the signature over the message (Legacy)
 * or over its 64-byte BLAKE2b hash (Prehashed), then the global signature over those signature
 * bytes followed by the trusted comment. sign() makes both signatures in the same order.
 * MessageHash hashes a large message in pieces for verify_hash.
 */
#include "ov-core/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace ov::core::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Decoded public key: the tag "Ed", the key id and a 32-byte key, 42 bytes in all.
constexpr size_t kKeyBytes = 2 + 8 + 32;
// Decoded signature line: the tag, the key id and a 64-byte signature, 74 bytes in all.
constexpr size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init runs once; a failure is remembered, and the callers that check it return
  // Error::Unavailable.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The text's lines without their "\n" or "\r\n"; a final line break is
// optional. None when a line holds a carriage return of its own: signing
// refuses such a comment, and written out again it would end its line.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "\r\n" endings lose their carriage return; a "\r" anywhere else still fails the check below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (has_line_break(line)) return std::nullopt;
    lines.push_back(line);
    // "a\nb\n" and "a\nb" both give two lines, but "a\nb\n\n" gives three, the last one empty.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
void copy_out(std::array<uint8_t, N>& out, std::string_view bytes) {
  // Precondition: `bytes` holds at least N bytes. Every caller passes slices of decoded data whose
  // length was checked first.
  std::memcpy(out.data(), bytes.data(), N);
}

std::string_view as_chars(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The key id as minisign shows it: a little-endian number in upper-case hex.
std::string key_id_text(const KeyId& id) {
  std::string out;
  // Bytes run from last to first: the id 01 02 03 04 05 06 07 08 prints as "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

std::string_view error_text(Error error) {
  switch (error) {
    case Error::Malformed:
      return "malformed";
    case Error::KeyMismatch:
      return "signed with another key";
    case Error::InvalidSignature:
      return "signature does not match";
    case Error::InvalidComment:
      return "trusted comment altered";
    case Error::Unavailable:
      return "cryptography unavailable";
  }
  return "malformed";
}

std::string base64_encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<std::string, Error> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(Error::Unavailable);
  // Padded base64 comes in groups of four characters, each group decoding to at most three bytes,
  // which sizes the buffer.
  if (text.size() % 4 != 0) return std::unexpected(Error::Malformed);
  std::string out(text.size() / 4 * 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(Error::Malformed);
  }
  out.resize(length);
  // Only the canonical text of these bytes is accepted: no stray bits.
  if (base64_encode(out) != text) return std::unexpected(Error::Malformed);
  return out;
}

std::expected<PublicKey, Error> parse_public_key_file(std::string_view text) {
  const auto split = lines_of(text);
  if (!split) return std::unexpected(Error::Malformed);
  const auto& lines = *split;
  // A key file is exactly an untrusted comment line followed by the base64 key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(Error::Malformed);
  auto bytes = base64_decode(lines[1]);
  if (!bytes) return std::unexpected(bytes.error());
  // Keys carry only the "Ed" tag, for either signature algorithm.
  if (bytes->size() != kKeyBytes || bytes->substr(0, 2) != "Ed") return std::unexpected(Error::Malformed);
  PublicKey key;
  copy_out(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_out(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<PublicKey, Error> parse_public_key_base64(std::string_view text) {
  // The base64 form wraps the whole two-line key file, so the text is decoded twice: the outer
  // text here, then the key line inside.
  auto file = base64_decode(text);
  if (!file) return std::unexpected(file.error());
  return parse_public_key_file(*file);
}

std::string public_key_file(const PublicKey& key) {
  std::string bytes = "Ed";
  bytes += as_chars(key.key_id.data(), key.key_id.size());
  bytes += as_chars(key.key.data(), key.key.size());
  // The untrusted comment names the key id; the final newline is accepted by lines_of on the way
  // back in.
  return fmt::format("{}minisign public key {}\n{}\n", kUntrusted, key_id_text(key.key_id), base64_encode(bytes));
}

std::string public_key_base64(const PublicKey& key) { return base64_encode(public_key_file(key)); }

std::expected<Signature, Error> parse_signature(std::string_view text) {
  const auto split = lines_of(text);
  if (!split) return std::unexpected(Error::Malformed);
  const auto& lines = *split;
  // Four lines: untrusted comment, base64 signature, trusted comment, base64 global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(Error::Malformed);
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // Any decoding failure here, Error::Unavailable included, is reported as Malformed, unlike in
  // parse_public_key_file.
  if (!sig || !global) return std::unexpected(Error::Malformed);
  if (sig->size() != kSignatureBytes || global->size() != 64) return std::unexpected(Error::Malformed);
  Signature out;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  // "Ed" signs the message itself; "ED" signs its BLAKE2b-512 hash.
  if (alg == "Ed") {
    out.algorithm = Algorithm::Legacy;
  } else if (alg == "ED") {
    out.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected(Error::Malformed);
  }
  copy_out(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_out(out.signature, std::string_view(*sig).substr(10, 64));
  out.untrusted_comment = std::string(lines[0].substr(kUntrusted.size()));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // copy_out copies the field's full size, so it relies on the 64-byte check above.
  copy_out(out.global_signature, *global);
  return out;
}

std::string signature_text(const Signature& signature) {
  // Any value other than Legacy is written with the "ED" tag.
  std::string sig = signature.algorithm == Algorithm::Legacy ? "Ed" : "ED";
  sig += as_chars(signature.key_id.data(), signature.key_id.size());
  sig += as_chars(signature.signature.data(), signature.signature.size());
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrusted, signature.untrusted_comment, base64_encode(sig), kTrusted,
                     signature.trusted_comment,
                     base64_encode(as_chars(signature.global_signature.data(), signature.global_signature.size())));
}

namespace {

// What the message signature covers: the message, or its BLAKE2b-512 hash.
std::string signed_bytes(Algorithm algorithm, std::string_view message) {
  if (algorithm == Algorithm::Legacy) return std::string(message);
  // crypto_generichash_BYTES_MAX is 64, as finish() asserts, so this unkeyed hash equals the
  // digest MessageHash produces.
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  return hash;
}

std::string comment_bytes(const Signature& signature) {
  // The global signature covers both the message signature and the trusted comment. Changing the
  // comment, or pairing it with another message signature, fails the second check.
  return std::string(as_chars(signature.signature.data(), signature.signature.size())) + signature.trusted_comment;
}

}  // namespace

namespace {

// The message signature over `signed_message` (the message or its hash),
// then the signature over the trusted comment.
std::expected<void, Error> check(const PublicKey& key, const Signature& signature, std::string_view signed_message) {
  if (!sodium_ready()) return std::unexpected(Error::Unavailable);
  // Key ids are compared first, so a signature from another key reports KeyMismatch rather than
  // InvalidSignature.
  if (signature.key_id != key.key_id) return std::unexpected(Error::KeyMismatch);
  if (crypto_sign_verify_detached(signature.signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_message.data()), signed_message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(Error::InvalidSignature);
  }
  // Checked only after the message signature passes, so InvalidComment means the message itself
  // matched.
  const std::string comment = comment_bytes(signature);
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(comment.data()), comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(Error::InvalidComment);
  }
  return {};
}

}  // namespace

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The legacy form signs the message itself: checked in place, never copied.
  if (signature.algorithm == Algorithm::Legacy) return check(key, signature, message);
  // signed_bytes calls libsodium without its own readiness check, so the check happens here,
  // before hashing.
  if (!sodium_ready()) return std::unexpected(Error::Unavailable);
  return check(key, signature, signed_bytes(signature.algorithm, message));
}

struct MessageHash::State {
  crypto_generichash_state state;
};

MessageHash::MessageHash() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  // Unkeyed with a 64-byte output, the same settings signed_bytes uses for Prehashed.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MessageHash::~MessageHash() = default;

void MessageHash::update(std::string_view piece) {
  crypto_generichash_update(&state_->state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<uint8_t, 64> MessageHash::finish() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(&state_->state, out.data(), out.size());
  return out;
}

std::expected<void, Error> verify_hash(const PublicKey& key, const Signature& signature,
                                       const std::array<uint8_t, 64>& message_hash) {
  // Only a Prehashed signature covers a hash; a Legacy one signs the message bytes, so it is
  // refused here.
  if (signature.algorithm != Algorithm::Prehashed) return std::unexpected(Error::InvalidSignature);
  return check(key, signature,
               std::string_view(reinterpret_cast<const char*>(message_hash.data()), message_hash.size()));
}

std::expected<SecretKey, Error> secret_key_from_seed(const KeyId& key_id, const std::array<uint8_t, 32>& seed) {
  if (!sodium_ready()) return std::unexpected(Error::Unavailable);
  SecretKey key;
  key.key_id = key_id;
  std::array<uint8_t, 32> pk{};
  // The public half is discarded; public_key_of reads it back from the secret key's last 32 bytes.
  crypto_sign_seed_keypair(pk.data(), key.key.data(), seed.data());
  return key;
}

PublicKey public_key_of(const SecretKey& key) {
  PublicKey out;
  out.key_id = key.key_id;
  // The secret key ends with the public key.
  std::memcpy(out.key.data(), key.key.data() + 32, 32);
  return out;
}

std::expected<Signature, Error> sign(const SecretKey& key, std::string_view message, Algorithm algorithm,
                                     std::string_view trusted_comment, std::string_view untrusted_comment) {
  if (!sodium_ready()) return std::unexpected(Error::Unavailable);
  // A line break would split that comment's line in signature_text's output, so such comments are
  // refused before anything is signed.
  if (has_line_break(trusted_comment) || has_line_break(untrusted_comment)) return std::unexpected(Error::Malformed);
  Signature out;
  out.algorithm = algorithm;
  out.key_id = key.key_id;
  out.untrusted_comment = std::string(untrusted_comment);
  out.trusted_comment = std::string(trusted_comment);
  // The message signature is made before the global signature, which signs its bytes followed by
  // the trusted comment.
  const std::string signed_message = signed_bytes(algorithm, message);
  crypto_sign_detached(out.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_message.data()),
                       signed_message.size(), key.key.data());
  const std::string comment = comment_bytes(out);
  crypto_sign_detached(out.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(comment.data()),
                       comment.size(), key.key.data());
  return out;
}

}  // namespace ov::core::minisign
