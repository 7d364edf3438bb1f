/*
 * Hashes a byte span with nettle's SHA-256; the string_view overload reuses the same bytes, and
 * the digest becomes lower-case hex.
 */
#include "acquire/Sha256.h"

#include <nettle/sha2.h>

#include <array>

std::string sha256Hex(std::span<const u8> bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  std::array<u8, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());

  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const u8 byte : digest) {
    // The high nibble comes first, so the byte 0xA3 gives "a3".
    text.push_back(hexDigits[byte >> 4]);
    text.push_back(hexDigits[byte & 0x0F]);
  }
  return text;
}

std::string sha256Hex(std::string_view text) {
  return sha256Hex(std::span<const u8>(reinterpret_cast<const u8*>(text.data()), text.size()));
}
