/*
 * Builds byte images for the media tests: a MacBinary header, a 2IMG header, concatenation and
 * seeded random bytes. LogCapture collects log lines by installing itself as the Logger sink when
 * constructed and clearing the sink when destroyed. An inner capture's destruction therefore
 * clears the sink for any outer one too.
 */
#include "MediaTestFiles.h"

#include <cstring>
#include <random>

#include "services/Logger.h"

namespace mediatest {

Bytes macBinaryHeader(u32 dataForkLength) {
  Bytes header(128, 0);
  // Byte 1 is the name length, matching the five letters copied next.
  header[1] = 5;
  std::memcpy(header.data() + 2, "DISK1", 5);
  std::memcpy(header.data() + 65, "dImgdCpy", 8);
  // The data fork length is stored big-endian at offsets 83–86; for example 143,360 (0x23000)
  // becomes 00 02 30 00.
  header[83] = static_cast<u8>(dataForkLength >> 24);
  header[84] = static_cast<u8>(dataForkLength >> 16);
  header[85] = static_cast<u8>(dataForkLength >> 8);
  header[86] = static_cast<u8>(dataForkLength);
  return header;
}

Bytes twoImgHeader(const TwoImgFields& f) {
  Bytes h(64, 0);
  // Writes little-endian; for example 280 blocks (0x118) becomes 18 01 00 00.
  auto put32 = [&](int at, u32 v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<u8>(v >> (8 * i));
  };
  std::memcpy(h.data(), "2IMG", 4);
  std::memcpy(h.data() + 4, f.creator, 4);
  // The header length is 16-bit little-endian at 8–9, and the 16-bit field at 10–11 is set to 1.
  h[8] = static_cast<u8>(f.headerLength);
  h[9] = static_cast<u8>(f.headerLength >> 8);
  h[10] = 1;
  put32(12, f.format);
  put32(16, f.flags);
  put32(20, f.blocks);
  put32(24, f.dataOffset);
  put32(28, f.dataLength);
  return h;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (u8& b : bytes) b = static_cast<u8>(random());
  return bytes;
}

namespace {
void collect(void* context, int level, const char* category, const char* message) {
  // The context is the LogCapture that registered itself with setSink; category and message are
  // copied into owned strings.
  static_cast<LogCapture*>(context)->lines.push_back({level, category, message});
}
}  // namespace

LogCapture::LogCapture() { Logger::instance().setSink(&collect, this); }
LogCapture::~LogCapture() { Logger::instance().setSink(nullptr, nullptr); }

// Matches substrings in the message only, not the category, and counts each line at most once; an
// empty text matches every line.
int LogCapture::count(const std::string& text) const {
  int n = 0;
  for (const Line& line : lines) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace mediatest
