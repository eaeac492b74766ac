#pragma once
// Minisign (Ed25519) signatures over libsodium: public keys, signature texts,
// verification, and signing for the tools that publish releases.
//
// A public key file is two lines, "untrusted comment: ..." and the standard
// base64 of "Ed", the 8-byte key id and the 32-byte public key. Applications
// carry it as the standard base64 of the whole file text (152 characters for
// the usual comment "minisign public key <KEY ID>").
//
// A signature file is four lines:
//   untrusted comment: <anything>
//   base64("Ed" or "ED", key id, 64-byte signature)
//   trusted comment: <text>
//   base64(64-byte signature of the signature bytes followed by the text)
// "Ed" signs the message itself (the legacy form), "ED" its BLAKE2b-512 hash
// (the prehashed form). Lines may end in "\r\n"; the last line break is
// optional. Verification checks the key id, the message signature and the
// signature over the trusted comment; only then is the comment trustworthy.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ov::core::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

struct SecretKey {
  KeyId key_id{};
  // libsodium's Ed25519 secret key: the seed followed by the public key.
  std::array<uint8_t, 64> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

enum class Error {
  Malformed,          // not a key or signature text of this format
  KeyMismatch,        // signed with another key
  InvalidSignature,   // the message does not match the signature
  InvalidComment,     // the trusted comment was altered
  Unavailable,        // the cryptography library could not start
};

std::string_view error_text(Error error);

// A public key file's text, or that text in base64 as applications carry it.
std::expected<PublicKey, Error> parse_public_key_file(std::string_view text);
std::expected<PublicKey, Error> parse_public_key_base64(std::string_view text);

// The file text: "untrusted comment: minisign public key <KEY ID>" and the key line.
std::string public_key_file(const PublicKey& key);
// The standard base64 of public_key_file(key).
std::string public_key_base64(const PublicKey& key);

std::expected<Signature, Error> parse_signature(std::string_view text);
// The four-line text of `signature`, each line ending in "\n".
std::string signature_text(const Signature& signature);

// Checks `signature` over `message` with `key`.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The prehashed form's message hash (BLAKE2b-512) of a message that arrives
// in pieces, so that a large one need never be held whole.
class MessageHash {
 public:
  MessageHash();
  ~MessageHash();
  MessageHash(const MessageHash&) = delete;
  MessageHash& operator=(const MessageHash&) = delete;
  void update(std::string_view piece);
  // The hash of everything given so far; the object takes nothing more.
  std::array<uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks a prehashed `signature` against its message's hash (MessageHash), as
// verify() does against the message; a legacy signature needs the message
// itself and fails with InvalidSignature.
std::expected<void, Error> verify_hash(const PublicKey& key, const Signature& signature,
                                       const std::array<uint8_t, 64>& message_hash);

// A key pair from a 32-byte seed (deterministic).
std::expected<SecretKey, Error> secret_key_from_seed(const KeyId& key_id, const std::array<uint8_t, 32>& seed);
PublicKey public_key_of(const SecretKey& key);

// Signs `message`; the trusted comment must hold no line break.
std::expected<Signature, Error> sign(const SecretKey& key, std::string_view message, Algorithm algorithm,
                                     std::string_view trusted_comment,
                                     std::string_view untrusted_comment = "signature from minisign secret key");

// Standard base64 with padding, and its strict reverse (no blanks, canonical
// padding); none when the text breaks a rule.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, Error> base64_decode(std::string_view text);

}  // namespace ov::core::minisign
