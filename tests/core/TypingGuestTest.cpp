// Typed text reaches a guest program that reads $C000 the way a BASIC prompt
// does, including one that is busy (and eats keys) after every line.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "MemoryTestSupport.h"
#include "core/M6502.h"
#include "support/TestPaths.h"

using qelp::test::makeMemory;

namespace {

constexpr u16 loadAddress = 0x0800;
constexpr u16 buffer = 0x6000;
// Zero-page pair holding the guest's little-endian pointer to the next free byte of its input
// buffer. received() reads the text from buffer up to that pointer.
constexpr u16 bufferPointer = 0xFA;
// Zero-page count of keys the guest threw away while it was busy after a line. The test expects 0.
constexpr u16 eatenCount = 0xFC;

TEST(TypingGuest, MultiLineTextArrivesWithNoKeyLostOrDoubled) {
  const auto path = qelp::test::binaryDir() / "tests/core/typing-guest.bin";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  const std::vector<u8> program((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  auto m = makeMemory(false);
  M6502 cpu(m.get());
  m->attachCpu(&cpu);
  cpu.setKind(cpuKindNmos6502);
  for (size_t i = 0; i < program.size(); ++i) m->writeFast(static_cast<u16>(loadAddress + i), program[i]);
  cpu.PC = loadAddress;
  // Seeding the pointer before the first instruction runs lets received() read an empty buffer
  // instead of garbage.
  m->writeFast(bufferPointer, static_cast<u8>(buffer));  // as the guest's first instructions will
  m->writeFast(bufferPointer + 1, static_cast<u8>(buffer >> 8));

  const std::string typed = "10 PRINT \"HI\"\r\nLIST\nRUN\r\nEND";
  // "\r\n" and a lone "\n" each become one "\r", so the 28 typed characters queue as 26.
  // typeText's return value is checked against that 26.
  const std::string expected = "10 PRINT \"HI\"\rLIST\rRUN\rEND";
  ASSERT_EQ(m->keyboard.typeText(typed.data(), typed.size(), false), expected.size());

  auto received = [&] {
    const u16 end = static_cast<u16>(m->peek(bufferPointer) | (m->peek(bufferPointer + 1) << 8));
    std::string text;
    // A pointer outside buffer..buffer+256 gives a marker string. The loop does not read garbage,
    // and the final EXPECT shows the marker.
    if (end < buffer || end > buffer + 256) return std::string("(buffer pointer out of range)");
    for (u16 a = buffer; a < end; ++a) text += static_cast<char>(m->peek(a));
    return text;
  };
  while (m->cycleCounter < 5'000'000 && received().size() < expected.size()) cpu.run(10'000);
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(m->peek(eatenCount), 0) << "no key arrived while the guest was busy after a line";
  // The lower bound is 3 × 358,271 = 1,074,813 cycles, one share for each of the three line
  // breaks.
  EXPECT_GT(m->cycleCounter, 3u * (256'000 + 102'271)) << "each line waited for the screen to settle";
  // cpu is declared after m, so it is destroyed first. Detaching here keeps memory from holding a
  // pointer to it.
  m->attachCpu(nullptr);
}

}  // namespace
