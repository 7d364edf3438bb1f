/*
 * Turns the argument words into a HeadlessOptions record and then settles the settings that follow
 * from it. Most options are found in small tables that pair a word with a pointer to the member it
 * sets, so a text, integer or flag value is stored by one generic assignment. The options with a
 * syntax of their own are parsed inline in the loop. Parsing stops at the first bad word, and the
 * options before it are already stored; the returned CommandLineResult then tells the caller to
 * end with its exit code. The later steps read what earlier ones set: decideCaptureMode needs
 * budgeted from deriveRunSettings, and applyCaptureFrameDefault needs captureMode and hasProgram.
 */
#include "frontend/HeadlessOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "services/TextEscape.h"

namespace qelp {

namespace {

// Options whose value is kept as text; a repeated option replaces the earlier value.
struct TextOption {
  const char* name;
  // Pointer to the std::string member of HeadlessOptions that receives the value through
  // options.*field.
  std::string HeadlessOptions::*field;
};
// --setup is listed here so that it counts as a value option and its value is read. The loop
// stores it unescaped and marks setupGiven instead of using the generic assignment.
constexpr TextOption textOptions[] = {
    {"--rom", &HeadlessOptions::romPath},
    {"--prom", &HeadlessOptions::promPath},
    {"--disk", &HeadlessOptions::diskPath},
    {"--setup", &HeadlessOptions::setupText},
    {"--screenshot", &HeadlessOptions::screenshotPath},
    {"--vgm", &HeadlessOptions::vgmPath},
    {"--ym", &HeadlessOptions::ymPath},
    {"--wav", &HeadlessOptions::wavPath},
    {"--trace-file", &HeadlessOptions::traceFile},
    {"--trace-format", &HeadlessOptions::traceFormat},
    {"--profile", &HeadlessOptions::profilePath},
    {"--symbols", &HeadlessOptions::symbolsPath},
};

// Integer options and their ranges. The Z80 cards may not take the slots of
// the Super Serial Card (2) and the Disk II (6), whether or not those are built.
struct IntOption {
  const char* name;
  int HeadlessOptions::*field;
  // Inclusive bounds that parseIntOption checks before anything is stored.
  int min;
  int max;
  // When set, slots 2 and 6 are refused after the range check has passed.
  bool z80Card;
};
// The slot options accept 1..7. Their 0, meaning no card, can only come from the record's default.
constexpr IntOption intOptions[] = {
    {"--speed", &HeadlessOptions::speed, 1, 4, false},
    {"--port", &HeadlessOptions::port, 1, 65535, false},
    {"--paste-after", &HeadlessOptions::pasteAfter, 0, 100000, false},
    {"--frames", &HeadlessOptions::frames, 0, 100000000, false},
    {"--softcard", &HeadlessOptions::softcardSlot, 1, 7, true},
    {"--als", &HeadlessOptions::alsSlot, 1, 7, true},
    {"--softcard2", &HeadlessOptions::softcard2Slot, 1, 7, true},
    {"--test-port", &HeadlessOptions::testPortSlot, 1, 7, false},
    {"--mockingboard", &HeadlessOptions::mockingboardSlot, 1, 7, false},
};

// Value options with a syntax of their own.
constexpr const char* otherValueOptions[] = {"--cycles", "--until", "--run",
                                             "--type",   "--load",  "--ay-voicing"};

struct FlagOption {
  const char* name;
  bool HeadlessOptions::*field;
};
// --screen-text and --text-dump set the same member, so either word works and giving both does no
// more.
constexpr FlagOption flagOptions[] = {
    {"--iie", &HeadlessOptions::iieMode},
    {"--pal", &HeadlessOptions::pal},
    {"--screen-text", &HeadlessOptions::screenText},
    {"--text-dump", &HeadlessOptions::screenText},
    {"--registers", &HeadlessOptions::registers},
};

struct TraceOption {
  const char* name;
  OsTraceKind kind;
};
// Each entry turns on one element of traceFlags. The mos and cpm65 kinds have no word here, so the
// command line never sets their flags.
constexpr TraceOption traceOptions[] = {
    {"--trace-mli", OsTraceKind::prodosMli},   {"--trace-bdos", OsTraceKind::cpmBdos},
    {"--trace-sp", OsTraceKind::smartPort},    {"--trace-pascal", OsTraceKind::applePascal},
    {"--trace-monitor", OsTraceKind::monitor}, {"--trace-disk", OsTraceKind::diskII},
};

// Linear search by exact match, with the array size deduced from the table; nullptr means the word
// is not in it.
template <typename Option, size_t count>
const Option* findOption(const Option (&table)[count], std::string_view arg) {
  for (const Option& option : table) {
    if (arg == option.name) return &option;
  }
  return nullptr;
}

// Tells whether a word takes the next argument, so that a value option given as the last word is
// reported before any value is read. Flags and trace words take no value.
bool isValueOption(std::string_view arg) {
  if (findOption(textOptions, arg) || findOption(intOptions, arg)) return true;
  for (const char* name : otherValueOptions) {
    if (arg == name) return true;
  }
  return false;
}

// Names the card in slot 2 or 6, and gives nullptr for any other slot. It is used to refuse a Z80
// card there and, in an interactive run, the Mockingboard.
const char* slotHolderName(int slot) {
  if (slot == 2) return "Super Serial Card";
  if (slot == 6) return "Disk II";
  return nullptr;
}

// Whole-string signed 64-bit decimal conversion; false when no digit was
// converted, something follows the number or it overflows.
bool convertDecimal(const std::string& text, long long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow only through errno, so errno is cleared first. strtoll also skips
  // leading white space and takes a sign, so " -5" converts to -5.
  errno = 0;
  value = std::strtoll(begin, &end, 10);
  // The three tests refuse "", "12x" and a number past the range of long long. value is written
  // even when this returns false.
  return end != begin && *end == '\0' && errno != ERANGE;
}

CommandLineResult stop(int exitCode) { return {false, exitCode, std::nullopt}; }

// An argument as the messages show it: a control byte in it reaches the
// terminal only as an escape.
std::string shown(std::string_view argument) { return escapeOutsideText(argument); }

// After a mistake on the command line: the way to the options rather than
// all of them, which would bury the one line that says what was wrong.
void pointToUsage(const char* programName, std::FILE* err) {
  std::fprintf(err, "try '%s --help' for the list of options\n", shown(programName).c_str());
}

}  // namespace

// Example: --speed 9 passes the conversion but fails the 1..4 bound, and prints "--speed expects
// an integer in 1..4, got: 9". The long long is narrowed to int only once it is in range.
bool parseIntOption(const char* name, const std::string& text, int min, int max, int& out, std::FILE* err) {
  long long value = 0;
  if (!convertDecimal(text, value) || value < min || value > max) {
    std::fprintf(err, "%s expects an integer in %d..%d, got: %s\n", name, min, max, shown(text).c_str());
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// Example: "$C600" and "0xC600" both become 50688 in base 16, and "50688" is read in base 10. "$"
// leaves no digits and fails. A bare "0x" is too short for the prefix, so it is read as decimal
// and fails at the x.
bool parseAddress(const std::string& text, int& out) {
  std::string digits = text;
  int base = 10;
  if (text.starts_with('$')) {
    digits = text.substr(1);
    base = 16;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits = text.substr(2);
    base = 16;
  }
  if (digits.empty()) return false;
  const char* begin = digits.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, base);
  // strtoll accepts a sign, so a negative number gets this far; it is refused here like anything
  // past $FFFF.
  if (end == begin || *end != '\0' || errno == ERANGE || value < 0 || value > 0xFFFF) return false;
  out = static_cast<int>(value);
  return true;
}

std::string unescapeText(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash as the last character has nothing after it and is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      // 0 marks an escape this function does not know; it works as a marker because none of the
      // four replacements is NUL. For an unknown escape the backslash is copied, and the next
      // character is handled on its own turn. Example: "PR#2\r" becomes PR#2 and a carriage
      // return, while "\x" stays two characters.
      const char replacement = next == '\\'  ? '\\'
                               : next == 'n' ? '\n'
                               : next == 'r' ? '\r'
                               : next == 't' ? '\t'
                                             : 0;
      if (replacement != 0) {
        result += replacement;
        // Steps over the escape letter so that it is not copied as well.
        ++i;
        continue;
      }
    }
    result += text[i];
  }
  return result;
}

CommandLineResult parseCommandLine(int argc, const char* const* argv, HeadlessOptions& options,
                                   std::FILE* out, std::FILE* err) {
  // argv[0] may be absent or null. The messages then use a fixed program name.
  const char* programName = argc > 0 && argv[0] != nullptr ? argv[0] : "qelp_headless";
  CommandLineResult result;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only the word at the loop position is recorded. Values consumed by ++i never are, and an
    // unknown word is recorded before the loop stops on it.
    options.given.emplace_back(arg);
    // Checked before dispatch, so every argv[++i] below stays in range.
    if (isValueOption(arg) && i + 1 == argc) {
      std::fprintf(err, "%s requires an argument\n", shown(argv[i]).c_str());
      pointToUsage(programName, err);
      return stop(1);
    }

    if (const TextOption* option = findOption(textOptions, arg)) {
      const std::string value = argv[++i];
      // A repeated --setup replaces the text, but setupGiven stays true, even for an empty text.
      // deriveRunSettings uses setupGiven to decide pasting when a Z80 card is plugged.
      if (arg == "--setup") {
        options.setupText = unescapeText(value);
        options.setupGiven = true;
      } else {
        options.*(option->field) = value;
      }
    } else if (const IntOption* option = findOption(intOptions, arg)) {
      int value = 0;
      if (!parseIntOption(option->name, argv[++i], option->min, option->max, value, err)) return stop(1);
      // Example: --als 6 is inside 1..7 but stops with "--als: slot 6 holds the Disk II".
      if (option->z80Card && slotHolderName(value) != nullptr) {
        std::fprintf(err, "%s: slot %d holds the %s\n", option->name, value, slotHolderName(value));
        return stop(1);
      }
      options.*(option->field) = value;
    } else if (arg == "--cycles") {
      const std::string value = argv[++i];
      long long cycles = 0;
      // Zero and negative values are refused, since a cycles value of 0 means no budget.
      if (!convertDecimal(value, cycles) || cycles <= 0) {
        std::fprintf(err, "--cycles expects a positive integer, got: %s\n", shown(value).c_str());
        return stop(1);
      }
      options.cycles = cycles;
    } else if (arg == "--until" || arg == "--run") {
      const std::string value = argv[++i];
      int address = 0;
      if (!parseAddress(value, address)) {
        // i already points at the value, so argv[i - 1] is the option word, --until or --run.
        std::fprintf(err, "%s expects an address in $0000..$FFFF, got: %s\n", argv[i - 1],
                     shown(value).c_str());
        return stop(1);
      }
      (arg == "--until" ? options.untilAddress : options.runAddress) = address;
    } else if (arg == "--type") {
      const std::string value = argv[++i];
      // The text is split at the first colon, so the text itself may contain colons: "12:A:B\r"
      // types A:B and a carriage return at second 12.
      const size_t colon = value.find(':');
      int second = 0;
      if (colon == std::string::npos ||
          !parseIntOption("--type", value.substr(0, colon), 0, 100000, second, err)) {
        std::fprintf(err, "--type expects <seconds>:<text>, got: %s\n", shown(value).c_str());
        return stop(1);
      }
      options.typing.push_back({second, unescapeText(value.substr(colon + 1)), false});
    } else if (arg == "--load") {
      // An address prefix counts only when it parses, so a drive letter such
      // as "C:" stays part of the path.
      ProgramImage image;
      image.path = argv[++i];
      const size_t colon = image.path.find(':');
      int address = 0;
      // Example: "$0800:hello.bin" loads hello.bin at $0800. "C:\dir\prog" keeps its whole path,
      // since C does not parse as an address. A colon in first place (colon 0) is never taken as a
      // prefix.
      if (colon != std::string::npos && colon > 0 && parseAddress(image.path.substr(0, colon), address)) {
        image.address = address;
        image.path.erase(0, colon + 1);
      }
      options.images.push_back(std::move(image));
    } else if (arg == "--ay-voicing") {
      const std::string_view value = argv[++i];
      if (value != "8910" && value != "8913") {
        std::fprintf(err, "--ay-voicing: 8910 or 8913, not %s\n", shown(argv[i]).c_str());
        return stop(1);
      }
      // Kept in the result rather than the record. The caller copies it into the global voicing
      // setting only when the option was given.
      result.ay8913Voicing = value == "8913";
    } else if (const FlagOption* option = findOption(flagOptions, arg)) {
      options.*(option->field) = true;
    } else if (const TraceOption* option = findOption(traceOptions, arg)) {
      // The enum's value is the index into traceFlags.
      options.traceFlags[static_cast<size_t>(option->kind)] = true;
    } else if (arg == "--no-setup") {
      options.setupEnabled = false;
    } else if (arg == "--version") {
      std::fprintf(out, "QELP headless: %s\n", headlessVersion);
      return stop(0);
    } else if (arg == "-h" || arg == "--help") {
      // --help prints to err, like the usage on errors, yet ends with exit code 0. The loop stops
      // here, so later words are never checked.
      printUsage(programName, err);
      return stop(0);
    } else {
      std::fprintf(err, "unknown arg: %s\n", shown(argv[i]).c_str());
      pointToUsage(programName, err);
      return stop(1);
    }
  }
  // Reached only when every word parsed; proceed is still true from its default.
  return result;
}

bool checkOneZ80Card(const HeadlessOptions& options, std::FILE* err) {
  // Each comparison adds 0 or 1, so cards is the number of Z80 slots that were set.
  const int cards = (options.softcardSlot != 0) + (options.alsSlot != 0) + (options.softcard2Slot != 0);
  if (cards > 1) {
    std::fprintf(err, "--softcard, --als and --softcard2: one Z80 card at a time\n");
    return false;
  }
  return true;
}

void deriveRunSettings(HeadlessOptions& options) {
  // After checkOneZ80Card at most one of the three is non-zero; the result is 0 when none is set.
  options.z80Slot = options.softcardSlot != 0 ? options.softcardSlot
                    : options.alsSlot != 0    ? options.alsSlot
                                              : options.softcard2Slot;
  // A Z80 card keeps the serial card a serial line, so its console is not
  // pasted into unless a setup text was asked for.
  options.setupPaste =
      options.z80Slot != 0 ? options.setupGiven && options.setupEnabled : options.setupEnabled;
  // -1 means not given, so >= 0 tests for presence, and address 0 counts as given.
  options.hasProgram = !options.images.empty() || options.runAddress >= 0;
  // Any of these gives the run an end condition, and that alone makes it a capture run in
  // decideCaptureMode.
  options.budgeted =
      options.untilAddress >= 0 || options.cycles > 0 || options.hasProgram || options.testPortSlot != 0;
}

void decideCaptureMode(HeadlessOptions& options) {
  options.anyRecording = !options.vgmPath.empty() || !options.ymPath.empty() || !options.wavPath.empty() ||
                         !options.traceFile.empty() || !options.profilePath.empty();
  // frames 0 counts as not given, so --frames 0 alone leaves the run interactive.
  options.captureMode = options.frames > 0 || !options.screenshotPath.empty() || options.anyRecording ||
                        options.screenText || options.budgeted || options.registers;
}

bool checkRecordingsHaveMockingboard(const HeadlessOptions& options, std::FILE* err) {
  if ((!options.vgmPath.empty() || !options.ymPath.empty()) && options.mockingboardSlot == 0) {
    std::fprintf(err, "--vgm / --ym record a Mockingboard: add --mockingboard <slot>\n");
    return false;
  }
  return true;
}

bool checkMockingboardSlot(const HeadlessOptions& options, std::FILE* err) {
  // An interactive run always builds both cards; a capture run builds
  // neither serial card nor, without a disk, a Disk II, and the assembly
  // reports a slot one of its cards took.
  const char* holder = slotHolderName(options.mockingboardSlot);
  // In capture mode the slot is left to the assembly, since those cards may not be built. Any slot
  // but 2 and 6 passes in either mode.
  if (options.captureMode || holder == nullptr) return true;
  std::fprintf(err, "--mockingboard: slot %d holds the %s\n", options.mockingboardSlot, holder);
  return false;
}

void applyCaptureFrameDefault(HeadlessOptions& options) {
  // An explicit --frames of 1 or more is kept as given.
  if (!options.captureMode || options.frames >= 1) return;
  // A run that waits for an address or a program gets a minute; a plain boot five seconds.
  const bool waitsForSomething = options.untilAddress >= 0 || options.hasProgram || options.testPortSlot != 0;
  // 3600 and 300 frames are a minute and five seconds at 60 frames a second.
  options.frames = waitsForSomething ? 3600 : 300;
}

}  // namespace qelp
