#pragma once
// What the system ROM and --iie make of the machine, said at start-up: the
// model and CPU chosen, and a warning when a //e or IIc-class ROM runs
// without --iie, where it would make a mixed machine that boots DOS 3.3 but
// fails ProDOS and never reaches --load, or a II or II+ ROM runs with --iie.

#include <string>

class M6502;
class Memory;

namespace qelp {

// The machine and CPU after the ROM load and the CPU choice: "II (6502)",
// "II+ (6502)", "//e (6502)", "//e enhanced (65C02)" or "IIc-class (65C02)".
[[nodiscard]] std::string describeMachine(const Memory& memory, const M6502& cpu, bool iieMode);

// Logs one WARN line when the ROM at `romPath`, just loaded, does not fit
// the mode: a //e or IIc-class ROM without --iie (by its ID byte, $06 at
// $FBB3, or by a size only those dumps have, 20 or 32 KiB), or a II or II+
// ROM with --iie (without that ID byte, or 12 KiB). `cpu` is the model
// already chosen.
void warnRomAndModeMismatch(const Memory& memory, const M6502& cpu, const std::string& romPath, bool iieMode);

}  // namespace qelp
