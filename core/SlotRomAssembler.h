#pragma once
// A tiny 6502 assembler for one 256-byte slot-ROM page ($Cn00-$CnFF).
//
// Cards build their firmware with it when they are constructed, so that the
// code fits the slot they sit in. A builder opens regions of the page, defines
// labels, emits opcode and operand bytes itself, and lets the assembler lay
// out the page and resolve references to labels (relative branches, absolute
// addresses inside the page, label bytes), forwards or backwards, at `link`.
//
// Nothing throws: each fault is recorded as a text, only the first one is
// kept, and the page receives the resolved operands only when no fault was
// recorded. With QELP_DUMP_SLOT_ROM present in the environment, `link` prints
// the page's listing on standard error.

#include <string>
#include <string_view>
#include <vector>

#include "services/Types.h"

class SlotRomAssembler {
 public:
  // A named span [start, end) of the page that receives emitted bytes.
  struct Region {
    std::string name;   // also defined as a label at `start`
    u32 start = 0;      // first page offset
    u32 end = 0;        // one past the last page offset
    u32 highWater = 0;  // one past the highest offset written so far; starts at `start`
  };

  struct Label {
    std::string name;  // exact, case-sensitive
    u32 value = 0;     // a page offset
  };

  enum class FixupKind : u32 {
    Relative = 0,  // a branch displacement, measured from the byte after the operand
    LowByte = 1,   // the low byte of the label's value
  };

  // An operand byte waiting for its label's value.
  struct Fixup {
    FixupKind kind = FixupKind::LowByte;
    u32 position = 0;    // page offset of the operand byte to patch
    std::string label;   // the label referenced
    std::string region;  // the region open when it was recorded, or "<none>"
  };

  // `image` is the builder's page, prepared by it; bytes that no region
  // receives keep their content. `pageHigh` is $C0 + slot.
  SlotRomAssembler(u8* image, u8 pageHigh, std::string_view name);

  // Layout.
  SlotRomAssembler& beginRegion(std::string_view name, u32 start, u32 end);
  SlotRomAssembler& label(std::string_view name, u32 value);
  SlotRomAssembler& poke(u32 offset, u8 byte);

  // Code and data.
  void emit(u8 byte);
  SlotRomAssembler& branch(u8 opcode, std::string_view target);    // opcode, displacement
  SlotRomAssembler& absolute(u8 opcode, std::string_view target);  // opcode, low byte, pageHigh
  SlotRomAssembler& labelLowByte(std::string_view target);         // one byte: the label's offset

  // Resolves every reference; patches the page only when no error was ever
  // recorded. Returns true when none was.
  [[nodiscard]] bool link();

  // The page as text: a header, each region with its labels and bytes, and
  // the first error when there is one.
  std::string listing() const;

  u32 position() const { return position_; }  // page offset of the next emitted byte
  bool hasError() const { return hasError_; }
  const std::string& error() const { return error_; }  // the first error; empty while none

 private:
  static constexpr u32 pageBytes = 0x100;

  void fail(std::string text);
  const Region* openRegion() const;
  std::string openRegionName() const;  // "<none>" while no region is open
  const Label* findLabel(std::string_view name) const;

  u8* image_;                    // the output page, owned by the builder
  u8 pageHigh_;                  // high byte of the page's CPU address
  std::string name_;             // the ROM's name, for the listing header
  std::vector<Region> regions_;  // in creation order
  std::vector<Label> labels_;    // in definition order
  std::vector<Fixup> fixups_;    // in recording order
  i64 currentRegion_ = -1;       // index into regions_; -1 while none is open
  u32 position_ = 0;             // page offset of the next emitted byte
  u32 regionEnd_ = 0;            // exclusive end of the open region
  bool hasError_ = false;        // an error has been recorded
  std::string error_;            // the first error's text
};

// Shorthand for firmware written instruction by instruction: an opcode with
// no, a one-byte or an absolute operand, repeats, and a label at the current
// position.
struct SlotRomEmitter {
  SlotRomAssembler& a;

  void op(u8 opcode) { a.emit(opcode); }
  void op(u8 opcode, u8 operand) {
    a.emit(opcode);
    a.emit(operand);
  }
  void abs(u8 opcode, u16 address) {
    a.emit(opcode);
    a.emit(static_cast<u8>(address & 0xFF));
    a.emit(static_cast<u8>(address >> 8));
  }
  void times(int count, u8 opcode) {
    for (int i = 0; i < count; ++i) a.emit(opcode);
  }
  void here(std::string_view name) { a.label(name, a.position()); }
};
