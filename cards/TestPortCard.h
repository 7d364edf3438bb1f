#pragma once
// The paravirtual test port: a slot card with no real-hardware counterpart
// through which a guest program prints lines on the host's standard output,
// checks assertions and ends a capture run with a status of its own.
//
// Three write-only registers in the slot's I/O page ($C0n0 + reg, n = 8 + slot):
//   reg 0  LOG     a character; bit 7 is stripped, so Apple high-bit text and
//                  plain ASCII print alike. CR or LF ends the line; the LF of a
//                  CR LF pair is swallowed. Every other byte, NUL and control
//                  characters included, goes into the line unchanged.
//   reg 1  EXIT    ends the run with the byte written as status (0-255); a
//                  pending, non-empty line is finished first.
//   reg 2  ASSERT  non-zero: an assertion that held. Zero: a failed one, which
//                  prints "ASSERT #<n> FAILED" (": " and the pending text
//                  appended when there is any) and ends the run with status 2.
//   reg 3-15       ignored.
// Reads of any register and of the slot ROM page return the floating bus.
//
// Once finished, the card ignores every write for the rest of the process:
// neither a guest reset nor a power cycle clears the status, the counters or
// the transcript. Lines have no length limit.
//
// Everything runs on the thread that runs the CPU, inside the guest's store
// instruction; the sink is called synchronously from there. No lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SlotPeripheral.h"
#include "services/Types.h"

namespace qelp {

class TestPortCard final : public SlotPeripheral {
 public:
  // ---- constants ----
  enum class Register : u8 { character = 0, exit = 1, assertion = 2 };
  static constexpr u8 carriageReturn = 0x0D;
  static constexpr u8 lineFeed = 0x0A;
  static constexpr i32 failedAssertionStatus = 2;

  // Receives each finished line, without its line end.
  using LineSink = std::function<void(const std::string& line)>;

  // ---- configuration ----
  const i32 cardSlot;  // the slot the card was built for
  LineSink lineSink;   // may be empty: lines then only go to the transcript

  // ---- emulated state ----
  std::string currentLine;         // characters of the line being assembled
  std::vector<std::string> lines;  // every finished line, in order: the run's transcript
  bool afterCr = false;            // the last character logged was CR
  bool finished = false;           // the guest exited or an assertion failed; writes are ignored
  i32 exitStatus = 0;              // 0-255 from the exit register, 2 after a failed assertion
  i32 assertsPassed = 0;           // assertions that held
  i32 assertCount = 0;             // assertions written so far, held or failed
  // Machine cycle of the write that finished the run (exit or failed
  // assertion); 0 off a bus. Read once per run, so it costs the hot path nothing.
  u64 finishCycle = 0;

  // ---- construction ----
  explicit TestPortCard(int slot);
  ~TestPortCard() override;

  // ---- operations ----
  // Replaces the sink; the previous one is destroyed.
  void setLineSink(LineSink sink);
  // Finishes currentLine: into the transcript, then to the sink.
  void endLine();
  // Ends the guest's run: flushes a non-empty pending line, then records the status.
  void exit(int status);

  // ---- SlotPeripheral overrides ----
  std::string_view name() const override { return "QELP test port (paravirtual)"; }
  void ioWrite(u8 reg, u8 value) override;

 private:
  void logCharacter(u8 value);
  void checkAssertion(u8 value);
  // Marks the run finished with `status`, at the machine cycle of this write.
  void finish(i32 status);
};

}  // namespace qelp

// The front end's factory for --test-port <slot>.
std::unique_ptr<qelp::TestPortCard> makeTestPortCard(int slot);
