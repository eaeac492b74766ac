// Signature texts arrive from the release feed, from outside. Whatever the
// bytes, the reader answers a signature or an error, and what it accepts
// writes back out and reads again to the same signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/minisign.h"

namespace {

bool same(const ov::core::minisign::Signature& a, const ov::core::minisign::Signature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.untrusted_comment == b.untrusted_comment && a.trusted_comment == b.trusted_comment &&
         a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ms = ov::core::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto signature = ms::parse_signature(text)) {
    auto again = ms::parse_signature(ms::signature_text(*signature));
    if (!again || !same(*again, *signature)) __builtin_trap();
    // A signature that parses never verifies against a key it was not made with.
    ms::PublicKey zero;
    zero.key_id = signature->key_id;
    if (ms::verify(zero, *signature, text)) __builtin_trap();
  }
  if (auto key = ms::parse_public_key_file(text)) {
    auto again = ms::parse_public_key_base64(ms::public_key_base64(*key));
    if (!again || *again != *key) __builtin_trap();
  }
  return 0;
}
