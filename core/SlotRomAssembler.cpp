/*
 * Builds one slot-ROM page in the builder's buffer and resolves label references at the end.
 * Regions are opened one at a time, and each new one becomes the target of emit. branch, absolute
 * and labelLowByte write placeholder operand bytes and record fixups. link later computes every
 * fixup and patches the page only if no error was ever recorded. All faults go through fail, which
 * keeps only the first, and listing renders the regions, labels and written bytes for inspection.
 */
#include "core/SlotRomAssembler.h"

#include <cstdio>
#include <utility>

#include "services/DebugSwitches.h"

namespace {

// Offsets in messages and the listing: "$05C", "$100".
std::string offsetText(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "$%03X", static_cast<unsigned>(value));
  return text;
}

std::string spanText(u32 start, u32 end) { return offsetText(start) + ".." + offsetText(end); }

std::string hexByte(u8 value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  return text;
}

// QELP_DUMP_SLOT_ROM is looked up once, at the first link of the process.
bool dumpListingsOnLink() {
  // A function-local static is initialised once, so later changes to the environment are not seen.
  static const bool present = envIsSet("QELP_DUMP_SLOT_ROM");
  return present;
}

}  // namespace

SlotRomAssembler::SlotRomAssembler(u8* image, u8 pageHigh, std::string_view name)
    : image_(image), pageHigh_(pageHigh), name_(name) {}

void SlotRomAssembler::fail(std::string text) {
  // Later faults are dropped, so error() names the earliest one.
  if (hasError_) return;
  hasError_ = true;
  error_ = std::move(text);
}

const SlotRomAssembler::Region* SlotRomAssembler::openRegion() const {
  return currentRegion_ < 0 ? nullptr : &regions_[static_cast<size_t>(currentRegion_)];
}

std::string SlotRomAssembler::openRegionName() const {
  const Region* region = openRegion();
  return region ? region->name : "<none>";
}

const SlotRomAssembler::Label* SlotRomAssembler::findLabel(std::string_view name) const {
  for (const Label& l : labels_) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

SlotRomAssembler& SlotRomAssembler::beginRegion(std::string_view name, u32 start, u32 end) {
  // end may equal $100, so a region such as $F0..$100 is accepted; start >= end rejects empty and
  // reversed spans.
  if (start >= end || end > pageBytes) {
    fail("region '" + std::string(name) + "' has an impossible span " + spanText(start, end));
    return *this;
  }
  for (const Region& other : regions_) {
    // Half-open spans: regions that only touch do not overlap.
    if (start < other.end && other.start < end) {
      fail("region '" + std::string(name) + "' (" + spanText(start, end) + ") overlaps '" + other.name +
           "' (" + spanText(other.start, other.end) + ")");
      return *this;
    }
  }
  // highWater starts at start, and the new region replaces the previously open one as the target
  // of emit.
  regions_.push_back(Region{std::string(name), start, end, start});
  currentRegion_ = static_cast<i64>(regions_.size() - 1);
  position_ = start;
  regionEnd_ = end;
  // The region's name also becomes a label at its start, so it may not reuse an existing label
  // name.
  return label(name, start);
}

SlotRomAssembler& SlotRomAssembler::label(std::string_view name, u32 value) {
  if (findLabel(name)) {
    fail("label '" + std::string(name) + "' defined twice");
    return *this;
  }
  labels_.push_back(Label{std::string(name), value});
  return *this;
}

void SlotRomAssembler::emit(u8 byte) {
  if (currentRegion_ < 0) {
    fail("emitted a byte with no region open");
    return;
  }
  Region& region = regions_[static_cast<size_t>(currentRegion_)];
  // When the region is full, the byte is dropped and position_ stays put, so later emits fail the
  // same way.
  if (position_ >= regionEnd_) {
    fail("region '" + region.name + "' (" + spanText(region.start, region.end) + ") ran out of room");
    return;
  }
  image_[position_] = byte;
  ++position_;
  if (region.highWater < position_) region.highWater = position_;
}

SlotRomAssembler& SlotRomAssembler::branch(u8 opcode, std::string_view target) {
  emit(opcode);
  // The fixup is recorded after the opcode is emitted, so its position is the offset of the
  // operand placeholder that follows.
  fixups_.push_back(Fixup{FixupKind::Relative, position_, std::string(target), openRegionName()});
  emit(0x00);
  return *this;
}

SlotRomAssembler& SlotRomAssembler::absolute(u8 opcode, std::string_view target) {
  emit(opcode);
  fixups_.push_back(Fixup{FixupKind::LowByte, position_, std::string(target), openRegionName()});
  emit(0x00);
  // The high byte is always this page's, so absolute targets lie inside the page and only the low
  // byte needs a fixup.
  emit(pageHigh_);
  return *this;
}

SlotRomAssembler& SlotRomAssembler::labelLowByte(std::string_view target) {
  fixups_.push_back(Fixup{FixupKind::LowByte, position_, std::string(target), openRegionName()});
  emit(0x00);
  return *this;
}

SlotRomAssembler& SlotRomAssembler::poke(u32 offset, u8 byte) {
  Region* region = currentRegion_ < 0 ? nullptr : &regions_[static_cast<size_t>(currentRegion_)];
  // poke writes only inside the open region and does not move position_.
  if (!region || offset < region->start || offset >= region->end) {
    fail("poke " + offsetText(offset) + " is outside the open region '" + openRegionName() + "'");
    return *this;
  }
  image_[offset] = byte;
  // Raising highWater lets the listing show the poked byte, along with any unwritten bytes below
  // it.
  if (offset >= region->highWater) region->highWater = offset + 1;
  return *this;
}

bool SlotRomAssembler::link() {
  struct Patch {
    u32 offset;
    u8 byte;
  };
  std::vector<Patch> patches;
  patches.reserve(fixups_.size());

  // Every fixup is examined even after an error; only the first error of the
  // assembler's life is kept.
  for (const Fixup& fixup : fixups_) {
    // An operand position of $100 or more arises when the opcode filled the region's last byte at
    // the end of the page.
    if (fixup.position >= pageBytes) {
      fail("region '" + fixup.region + "' references '" + fixup.label + "' from " +
           offsetText(fixup.position) + ", past the end of the page");
      continue;
    }
    const Label* target = findLabel(fixup.label);
    if (!target) {
      fail("region '" + fixup.region + "' references undefined label '" + fixup.label + "'");
      continue;
    }
    if (fixup.kind == FixupKind::LowByte) {
      patches.push_back({fixup.position, static_cast<u8>(target->value & 0xFF)});
      continue;
    }
    // The displacement is counted from the byte after the operand. For example, an operand at $11
    // with a target of $05 gives 5 - $11 - 1 = -13; the u32 subtraction wraps, and the cast back
    // to i32 restores the sign.
    const i32 displacement = static_cast<i32>(target->value - fixup.position - 1);
    if (displacement < -128 || displacement > 127) {
      fail("branch in region '" + fixup.region + "' at " + offsetText(fixup.position - 1) +
           " cannot reach '" + fixup.label + "' (" + offsetText(target->value) +
           "): " + std::to_string(displacement) + " bytes away");
      continue;
    }
    // The u8 cast stores the two's-complement form, so -13 becomes $F3.
    patches.push_back({fixup.position, static_cast<u8>(displacement)});
  }
  // Fixups are dropped even on failure, so a later link resolves only references recorded after
  // this one.
  fixups_.clear();

  // An error from any earlier call, not only from this loop, withholds every patch.
  if (!hasError_) {
    for (const Patch& patch : patches) image_[patch.offset] = patch.byte;
  }
  // The listing is printed even after a failure, and it then ends with the error text.
  if (dumpListingsOnLink()) {
    const std::string text = listing();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  return !hasError_;
}

std::string SlotRomAssembler::listing() const {
  std::string out = "; " + (name_.empty() ? std::string("slot ROM") : name_) + " \u2014 page $" +
                    hexByte(pageHigh_) + "00\n";
  for (const Region& region : regions_) {
    out += "\n" + region.name + "  " + spanText(region.start, region.end) + "  " +
           std::to_string(region.highWater - region.start) + " of " +
           std::to_string(region.end - region.start) + " bytes\n";
    for (const Label& l : labels_) {
      // The region's own name label is skipped because the region header already shows it.
      if (l.value >= region.start && l.value < region.end && l.name != region.name) {
        out += "    " + offsetText(l.value) + "  " + l.name + ":\n";
      }
    }
    // Bytes are shown in rows of eight, from the region start up to highWater; for example,
    // highWater $0B after start $00 gives rows at $000 and $008.
    for (u32 line = region.start; line < region.highWater; line += 8) {
      out += "    " + offsetText(line) + " ";
      for (u32 offset = line; offset < region.highWater && offset < line + 8; ++offset) {
        out += ' ';
        out += hexByte(image_[offset]);
      }
      out += "\n";
    }
  }
  if (hasError_) out += "\nERROR: " + error_ + "\n";
  return out;
}
