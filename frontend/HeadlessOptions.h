#pragma once
// The headless program's command line: one pass over the arguments into a
// plain record, each bad value rejected at once with a one-line message, then
// the few settings derived from it that decide how the run goes.

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/ProgramImage.h"
#include "services/Types.h"

namespace qelp {

inline constexpr const char* headlessVersion = "v1.2.7";

// Text typed on the guest keyboard once an emulated second has come.
struct ScheduledKeys {
  int second = 0;      // emulated second, 0..100000
  std::string text;    // already unescaped
  bool typed = false;  // set once the text has been handed to the keyboard
};

// Indices into HeadlessOptions::traceFlags, in the OS-call tracer's order.
enum class OsTraceKind : size_t { prodosMli, cpmBdos, smartPort, applePascal, monitor, diskII, mos, cpm65 };

struct HeadlessOptions {
  std::string romPath;                // --rom; empty: search for the default ROM
  bool iieMode = false;               // --iie: //e memory mode
  bool pal = false;                   // --pal: 50 Hz video (capture mode only)
  int speed = 1;                      // --speed: frame cycle budget multiplier (capture mode only)
  std::string promPath;               // --prom; "qelp" forces the built-in boot PROM
  std::string diskPath;               // --disk: path, archive or http(s) URL
  int port = 6502;                    // --port: serial card's telnet listener
  int pasteAfter = 6;                 // --paste-after: emulated second of the setup paste
  std::string setupText;              // --setup, unescaped; empty: the default sequence
  bool setupGiven = false;            // --setup appeared, whatever its text
  bool setupEnabled = true;           // cleared by --no-setup
  int softcardSlot = 0;               // --softcard: Microsoft SoftCard slot, 0 none
  int alsSlot = 0;                    // --als: ALS CP/M Card slot, 0 none
  int softcard2Slot = 0;              // --softcard2: SoftCard II slot, 0 none
  std::vector<ScheduledKeys> typing;  // --type, in command-line order
  int frames = 0;                     // --frames: frames of a capture run
  std::string screenshotPath;         // --screenshot: binary PPM after the run
  bool screenText = false;            // --screen-text / --text-dump
  int untilAddress = -1;              // --until: stop before executing it; -1 none
  i64 cycles = 0;                     // --cycles: cycle budget of a capture run; 0 none
  bool registers = false;             // --registers: register line at the end
  int testPortSlot = 0;               // --test-port: paravirtual test port slot, 0 none
  std::vector<ProgramImage> images;   // --load, in command-line order
  int runAddress = -1;                // --run: entry point of the loaded program; -1 none
  int mockingboardSlot = 0;           // --mockingboard slot, 0 none
  std::string vgmPath;                // --vgm: both AY chips as VGM
  std::string ymPath;                 // --ym: the first AY chip as YM5
  std::string wavPath;                // --wav: speaker and Mockingboard as WAV
  std::string traceFile;              // --trace-file: instruction trace
  std::string traceFormat;            // --trace-format: its line format
  std::string profilePath;            // --profile: callgrind profile
  std::string symbolsPath;            // --symbols: symbol file or cc65 .dbg
  std::array<bool, 8> traceFlags{};   // OS-call traces, indexed by OsTraceKind
  std::vector<std::string> given;     // every option word read, in command-line order

  // Derived once the command line is complete (see the functions below).
  int z80Slot = 0;            // the one Z80 card's slot, 0 none
  bool setupPaste = false;    // the setup text is pasted in an interactive run
  bool hasProgram = false;    // a program is loaded or a run address given
  bool budgeted = false;      // the run ends on a condition, not only on its frames
  bool anyRecording = false;  // a recording, trace or profile is asked for
  bool captureMode = false;   // capture run on the calling thread, else interactive
};

// What the argument loop decided beyond the record.
struct CommandLineResult {
  bool proceed = true;                // false: end the program now with exitCode
  int exitCode = 0;                   // valid when !proceed
  std::optional<bool> ay8913Voicing;  // --ay-voicing: true for 8913, false for 8910
};

// Reads argv[1..] into `options` (which should hold its defaults). Errors,
// the usage text and --help go to `err`; --version goes to `out`.
[[nodiscard]] CommandLineResult parseCommandLine(int argc, const char* const* argv, HeadlessOptions& options,
                                                 std::FILE* out, std::FILE* err);

// Whole-string decimal conversion within min..max; on failure prints
// "<name> expects an integer in <min>..<max>, got: <text>" to `err`.
[[nodiscard]] bool parseIntOption(const char* name, const std::string& text, int min, int max, int& out,
                                  std::FILE* err = stderr);

// "$C600", "0xC600" or "50688": an address in $0000..$FFFF. Prints nothing.
[[nodiscard]] bool parseAddress(const std::string& text, int& out);

// Turns \\, \n, \r and \t into their characters; any other backslash stays.
[[nodiscard]] std::string unescapeText(const std::string& text);

// The usage text, with the program's name, to `err`.
void printUsage(const char* programName, std::FILE* err = stderr);

// After the loop, in this order (the symbol file is read between the first
// two steps and the capture decision):
//   checkOneZ80Card, deriveRunSettings, [symbols], decideCaptureMode,
//   checkRecordingsHaveMockingboard, checkMockingboardSlot, applyCaptureFrameDefault.
[[nodiscard]] bool checkOneZ80Card(const HeadlessOptions& options, std::FILE* err);
void deriveRunSettings(HeadlessOptions& options);
void decideCaptureMode(HeadlessOptions& options);
[[nodiscard]] bool checkRecordingsHaveMockingboard(const HeadlessOptions& options, std::FILE* err);
// In an interactive run the Mockingboard may not take the serial card's slot
// (2) or the Disk II's (6), refused before any card is built or listens.
[[nodiscard]] bool checkMockingboardSlot(const HeadlessOptions& options, std::FILE* err);
void applyCaptureFrameDefault(HeadlessOptions& options);

// Once the mode is decided: one WARN line for each option that does nothing
// in the run at hand (the serial console's options in a capture run, --speed
// and --pal in an interactive one, --trace-bdos without a Z80 card,
// --trace-format without --trace-file), one when --disk was given more than
// once, naming the disk used, one naming the words of --trace-format that
// look like fields but are none, and one for a screenshot named as another
// kind of image than the PPM it holds (".png", ".jpg", ...).
void warnIneffectiveOptions(const HeadlessOptions& options);

// How often the option word `name` was given.
[[nodiscard]] int timesGiven(const HeadlessOptions& options, std::string_view name);

}  // namespace qelp
