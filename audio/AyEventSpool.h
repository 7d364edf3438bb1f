#pragma once
// The AY writes of a capture, in the order they came, held in a ByteSpool
// so that a run of any length keeps only one block of them in memory. Each
// event takes 4 bytes for the usual few cycles between writes:
//
//   cycle - previous cycle   unsigned LEB128 (7 bits a byte, low first;
//                            modulo 2^64, so any order reads back exactly)
//   chip, reg, value         one byte each
//
// The previous cycle of the first event is 0.

#include <filesystem>
#include <string>
#include <utility>

#include "services/ByteSpool.h"
#include "services/Types.h"

// One timed AY register write, as queued for the sound source and captured.
struct AyWriteEvent {
  static constexpr u8 chipReset = 255;  // `reg` of a reset event: R0-R13 go to 0

  u64 cycle = 0;  // card-clock stamp
  u8 chip = 0;    // 0 AY 1, 1 AY 2
  u8 reg = 0;     // 0-15 a register, chipReset a reset
  u8 value = 0;   // the byte written
};

class AyEventSpool final {
 public:
  static constexpr size_t maxEventBytes = 10 + 3;  // the longest cycle step and three bytes

  // Events held in the system's temporary folder once they fill a block.
  AyEventSpool() = default;
  // Events held in `bytes` (a spool for a chosen folder, perhaps opened).
  explicit AyEventSpool(ByteSpool bytes) : spool(std::move(bytes)) {}

  void append(const AyWriteEvent& event) {
    u8 record[maxEventBytes];
    size_t used = 0;
    for (u64 step = event.cycle - previousCycle;; step >>= 7) {
      if (step < 0x80) {
        record[used++] = static_cast<u8>(step);
        break;
      }
      record[used++] = static_cast<u8>(step | 0x80);
    }
    record[used++] = event.chip;
    record[used++] = event.reg;
    record[used++] = event.value;
    spool.append(record, used);
    previousCycle = event.cycle;
    ++count;
    if (event.chip == 0) ++firstChipCount;
  }

  // Events appended, those a failed spool dropped included.
  u64 size() const { return count; }
  // Of those, the events of the first chip (AY 1), the ones a one-chip recording holds.
  u64 firstChipSize() const { return firstChipCount; }
  bool failed() const { return spool.failed(); }
  std::string error() const { return spool.error(); }
  // Where the spool's file goes: where other files of the same recording may go too.
  const std::filesystem::path& folder() const { return spool.folder(); }
  // The bytes the events take, for a look at how they are held.
  const ByteSpool& bytes() const { return spool; }

  // Reads the events back from the first; one reader at a time, nothing appended meanwhile.
  class Reader final {
   public:
    // The next event; false at the end, or when reading failed (failed()).
    bool next(AyWriteEvent& event);
    bool failed() const { return bytes.failed() || cutShort; }
    // Why reading failed; empty when it did not.
    std::string error() const;

   private:
    friend class AyEventSpool;
    explicit Reader(const ByteSpool& spool) : bytes(spool.read()) {}

    ByteSpool::Reader bytes;
    u64 cycle = 0;          // the previous event's cycle
    bool cutShort = false;  // the bytes ended inside an event
  };
  [[nodiscard]] Reader read() const { return Reader(spool); }

 private:
  ByteSpool spool;         // the encoded events
  u64 previousCycle = 0;   // the cycle of the last event appended
  u64 count = 0;           // events appended
  u64 firstChipCount = 0;  // of those, events of chip 0
};
