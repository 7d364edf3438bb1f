/*
 * Prints the command-line help. The whole text is a single printf format with two conversions.
 * printUsage fills the first with the program's name, escaped. It fills the second with the
 * trace's field list, which traceFieldLines takes from traceFieldList and wraps so that it lines
 * up under the help text of --trace-format. parseCommandLine calls printUsage for -h and --help.
 * After a mistake it only points to --help.
 */
#include <string>

#include "control/InstructionTrace.h"
#include "frontend/HeadlessOptions.h"
#include "services/TextEscape.h"

namespace qelp {

namespace {

// Option lines put their help text in column 25; a continuation line is
// indented to it and ends by column 80.
constexpr size_t helpColumn = 24;
// helpColumn is the count of characters before the help column. A wrapped line therefore holds at
// most lineEnd - helpColumn = 56 characters of its own text.
constexpr size_t lineEnd = 80;

// One printf format: the first "%s" is the program's name, the second the
// trace's fields (continuation lines of their own), and "%%" prints one "%".
constexpr char usageFormat[] =
    "Usage: %s [options]\n"
    "\n"
    "A run is interactive unless it has a capture option (below): --frames\n"
    "  N > 0, --cycles, --until, --load, --run, --test-port, or an output,\n"
    "  that is --screenshot, --screen-text, --registers, --wav, --vgm, --ym,\n"
    "  as well as --trace-file and --profile. An interactive run needs a\n"
    "  disk: it boots it and serves the guest's console by telnet\n"
    "  (telnet 127.0.0.1 <port>).\n"
    "Data folders, where a default file is looked for, in this order:\n"
    "  $LOCALAPPDATA/QELP when it is set; the program's folder, its parent and\n"
    "  the parent's share/QELP; without LOCALAPPDATA, the data home\n"
    "  ($XDG_DATA_HOME/QELP or ~/.local/share/QELP); the current folder, its\n"
    "  parent and its grandparent. Missing files are named with these folders.\n"
    "\n"
    "  --rom <path>          System ROM: 12 KiB for a II or II+, 16 KiB for a\n"
    "                        //e or IIc (20 and 32 KiB dumps are read too).\n"
    "                        Default: roms/apple2.rom in the data folders.\n"
    "                        Without --iie the CPU is an NMOS 6502.\n"
    "  --iie                 //e memory mode, for a //e or IIc-class ROM; the\n"
    "                        CPU follows the ROM (unenhanced //e NMOS, else\n"
    "                        65C02; a II or II+ ROM, with a warning, a 65C02).\n"
    "                        Default ROM then: roms/apple2e.rom.\n"
    "  --pal                 The 50 Hz video standard (capture mode; default\n"
    "                        NTSC).\n"
    "  --speed <1-4>         Speed x1, x2, x3 or x4: the frame's\n"
    "                        cycle budget times N (capture mode).\n"
    "  --prom <path>         Disk II boot PROM, a 256-byte dump. Default:\n"
    "                        roms/disk2.rom in the data folders, else QELP's\n"
    "                        own boot PROM (DOS 3.3, ProDOS);\n"
    "                        `--prom qelp` forces QELP's even with a dump.\n"
    "  --disk <path>         A 5.25-inch disk for the Disk II in slot 6: a\n"
    "                        sector image (.dsk .do .po, DOS or ProDOS order;\n"
    "                        13-sector .d13), a nibble image (.nib), WOZ 1 or\n"
    "                        2 (.woz), 2IMG (.2mg) or MacBinary-wrapped; a\n"
    "                        ShrinkIt (.shk .sdk .bxy .sea), DiskCopy 4.2 (.dc\n"
    "                        .dc42 .image) or A2R (.a2r) file, converted; a\n"
    "                        .zip, .7z or .gz holding any of these; or an\n"
    "                        http(s) URL of one (unpacked, converted and\n"
    "                        downloaded into the media cache). One disk: a\n"
    "                        second --disk replaces the first. Default:\n"
    "                        disks_5.4/dos33_master.dsk in the data folders.\n"
    "  --port <N>            TCP port of the Super Serial Card (SSC) in slot 2,\n"
    "                        the guest's console (interactive run).\n"
    "                        Default 6502.\n"
    "  --paste-after <sec>   Emulated seconds before autopasting\n"
    "                        the SSC setup sequence. Default 6.\n"
    "  --setup <s>           Override the setup paste. Default \"PR#2\\rIN#2\\r\"\n"
    "                        (IN#2 last: after its CR the guest reads its\n"
    "                        input from the serial card, not the keyboard).\n"
    "                        \\r \\n \\t \\\\ are unescaped.\n"
    "  --no-setup            Don't autopaste anything.\n"
    "  --softcard <slot>     Plug a Microsoft SoftCard (Z80) in that slot\n"
    "                        (1, 3, 4, 5 or 7; 4 replaces the clock card).\n"
    "                        Implies --no-setup unless --setup is given, and\n"
    "                        keeps the SSC a serial line, not a keyboard.\n"
    "  --type <sec>:<text>   Type <text> on the keyboard at emulated second\n"
    "                        <sec>. Repeatable; same escapes as --setup.\n"
    "                        Example: --type 12:'DIR\\r'\n"
    "  --als <slot>          Plug an ALS CP/M Card (Z80B, CP/M Plus) instead,\n"
    "                        in the slots --softcard takes; ALS's CP/M Plus\n"
    "                        looks for it in slot 4 or 7, so use one of those.\n"
    "                        Same rules as --softcard.\n"
    "  --softcard2 <slot>    Plug a Microsoft SoftCard II (6 MHz Z80, own\n"
    "                        64 KB) instead, slot 4 for CP/M 2.28B. That\n"
    "                        CP/M is a //e build (80 columns): on a II or II+\n"
    "                        every other column is lost.\n"
    "                        Same rules as --softcard.\n"
    "\n"
    "Capture mode (no telnet listener; the same options give the same output\n"
    "  files): a run without --frames or --cycles goes 300 frames (5 s), or 3,600\n"
    "  (a minute) when it waits for --until, --load, --run or --test-port, and\n"
    "  every output, recording, trace and profile covers that run.\n"
    "  --frames <N>          N > 0: run N emulated frames, then exit.\n"
    "                        N = 0: as if not given.\n"
    "  --screenshot <path>   Write the screen as a binary PPM (P6) after\n"
    "                        those frames. Exits non-zero if the capture is\n"
    "                        a single flat colour (exit 3).\n"
    "  --screen-text         Print Apple text rows (40/80 columns; mixed: bottom 4)\n"
    "                        to stdout; inverse/flash attributes removed.\n"
    "  --text-dump           Alias for --screen-text\n"
    "  --until <addr>        Stop when the CPU is about to execute <addr>\n"
    "                        ($C600, 0xC600 or decimal). The time limit is\n"
    "                        --cycles or --frames; 3,600 frames (a minute)\n"
    "                        when neither is given. Exit 4 if it runs out.\n"
    "  --cycles <N>          Run N CPU cycles, then stop; the last instruction\n"
    "                        may end a few cycles after the Nth.\n"
    "                        Replaces --frames.\n"
    "  --registers           When the run ends, print one line on stdout:\n"
    "                        PC=xxxx A=xx X=xx Y=xx SP=xx P=xx CYCLES=n\n"
    "\n"
    "Exit codes, capture mode: 0 the run ended as asked (frames or cycles\n"
    "  done, or --until reached) · 1 usage, set-up or write error, or guest\n"
    "  disk writes that could not be saved · 2 a failed test-port assertion ·\n"
    "  3 the screen is one flat colour (only in a run that has none of the\n"
    "  options --until, --cycles, --load, --run, --test-port) · 4 the budget\n"
    "  ran out before --until · 5 the CPU halted before the end (a KIL opcode\n"
    "  on the 6502 of a II, II+ or unenhanced //e; the 65C02 never halts) ·\n"
    "  128 + the signal when SIGINT, SIGTERM or SIGHUP ended the run (130 for\n"
    "  Ctrl-C).\n"
    "  An interactive run ends with 0 on a signal (1 when a disk save failed).\n"
    "  --test-port <slot>    Plug the paravirtual test port in that\n"
    "                        slot: $C0n0 log a character (CR/LF ends the line,\n"
    "                        printed on stdout), $C0n1 exit with that status,\n"
    "                        $C0n2 assert (0 = failed: exit 2). Reads are the\n"
    "                        floating bus. Guest headers, for cc65 C and ca65:\n"
    "                        tools/testport/qelp_testport.h\n"
    "                        tools/testport/qelp_testport.inc\n"
    "  --load [addr:]<file>  Load a program into RAM ($0000-$BFFF) once the ROM\n"
    "                        waits for its first key ($FD1B KEYIN), then run it.\n"
    "                        An AppleSingle (cc65's apple2 output) carries its\n"
    "                        own address; a raw binary needs addr. Repeatable.\n"
    "  --run <addr>          Where the loaded program starts. Default: the\n"
    "                        first --load's address.\n"
    "  With --test-port, the exit status is the program's: what it wrote to\n"
    "  $C0n1, or 2 for a failed assertion; 4 if it never exited in the budget\n"
    "  (--frames / --cycles; a minute by default).\n"
    "  --mockingboard <slot> Plug a Mockingboard A/C in that slot: two AY sound\n"
    "                        generators, no speech chip.\n"
    "  --ay-voicing <part>   8910 (default) or 8913: the AY chip to sound like.\n"
    "                        Most music sounds the same on both; a period of\n"
    "                        0 is the shortest on the 8910 (a tone too high to\n"
    "                        hear, the fastest envelope) and the longest on the\n"
    "                        8913 (a 16 Hz buzz, an envelope step a second),\n"
    "                        and a tone period lowered mid-note can hold the\n"
    "                        8913's note up to 32 ms longer.\n"
    "  --vgm <path>          Record the Mockingboard's AY writes, both chips, as\n"
    "                        VGM 1.71 (exact: each write at its 44.1 kHz sample).\n"
    "  --ym <path>           The same, first AY only, as YM5 (one frame a step).\n"
    "  --wav <path>          Record the mixed audio (speaker + Mockingboard) as\n"
    "                        16-bit 44.1 kHz stereo, timed by emulated cycles:\n"
    "                        two runs give the same file. Without --wav a run\n"
    "                        plays on the host's sound device (a machine\n"
    "                        without one: SDL_AUDIODRIVER=dummy silences the\n"
    "                        warning).\n"
    "  --trace-file <path>   Write every executed instruction to <path>, one line\n"
    "                        each: PC, physical bank, bytes, disassembly, the\n"
    "                        registers going in, cycles.\n"
    "  --trace-format <fmt>  The line of --trace-file: text in which each of\n"
    "                        these fields stands for its value:\n"
    "%s"
    "                        Other text is copied (a %%WORD that is no field,\n"
    "                        with a warning).\n"
    "  --profile <path>      Profile the run and write a callgrind file for\n"
    "                        KCachegrind / callgrind_annotate: cycles and visits\n"
    "                        per address, grouped by bank and routine.\n"
    "  --symbols <file>      Labels for --profile and %%LABEL: a symbol file\n"
    "                        (name = $0800) or a cc65 .dbg.\n"
    "  With --load, tracing and profiling start when the program does.\n"
    "  --trace-mli           Print every ProDOS MLI call and its result\n"
    "                        to stderr.\n"
    "  --trace-bdos          Print every CP/M BDOS call a card Z80 makes.\n"
    "  --trace-sp            Print every SmartPort call and its result. Only\n"
    "                        a IIc-class ROM (with --iie) brings SmartPort\n"
    "                        firmware here, in its slot 5 (every IIc ROM but\n"
    "                        the first, and the IIc Plus); no card has any.\n"
    "  --trace-pascal        Print the Apple Pascal BIOS calls (entries).\n"
    "  --trace-monitor       Print the Monitor's output lines and GETLNs.\n"
    "  --trace-disk          Print the Disk II's seeks, motor and writes.\n"
    "  The traces of --trace-mli, --trace-sp, --trace-pascal and --trace-monitor\n"
    "  check every instruction the 6502 runs, so a run with one takes longer.\n"
    "  --version             Print the version and exit.\n"
    "  -h, --help            Show this and exit.\n"
    "\n"
    "Once an interactive run is going, `telnet 127.0.0.1 <port>` connects to\n"
    "  the guest's console (the port is 6502 unless --port gives another).\n";

// The trace's fields, wrapped into continuation lines.
std::string traceFieldLines() {
  // Each continuation line starts with helpColumn spaces, the same column in which the option
  // lines' help text begins.
  const std::string indent(helpColumn, ' ');
  // lines collects finished lines and line holds the one being filled. Neither holds the indent,
  // which is added only as each line is written out.
  std::string lines;
  std::string line;
  // The appended space ends the last field too. The find loop below therefore yields every word,
  // the last included, and then stops.
  const std::string fields = traceFieldList() + " ";
  // Walks the list one word at a time. end is the next space, the word lies between start and end,
  // and the next search starts just past that space.
  for (size_t start = 0, end = 0; (end = fields.find(' ', start)) != std::string::npos; start = end + 1) {
    const std::string word = fields.substr(start, end - start);
    // A word starts a new line only when the current line is non-empty and the indent, the line,
    // one space and the word would pass column 80. Example: with a 50-character line and a
    // 6-character word, 24 + 50 + 1 + 6 = 81 > 80, so the line is flushed first. A single word
    // longer than 56 characters still gets a line of its own and runs past column 80.
    if (!line.empty() && helpColumn + line.size() + 1 + word.size() > lineEnd) {
      // Only completed lines are added here; the line being built carries on with the next words.
      lines += indent + line + "\n";
      line.clear();
    }
    // The first word of a line gets no leading space, so each line starts exactly at the indent.
    line += (line.empty() ? "" : " ") + word;
  }
  // The last, partly filled line is always emitted, so the result ends with a newline and the
  // format's next line starts fresh. An empty field list gives a single line holding only the
  // indent.
  return lines + indent + line + "\n";
}

}  // namespace

// The arguments follow the order of the two %s in usageFormat: the program's name first, the trace
// fields second. The name passes through escapeOutsideText, so control bytes in argv[0] reach the
// terminal only as escapes.
void printUsage(const char* programName, std::FILE* err) {
  // usageFormat is the format itself. Any percent sign added to its text must be written %%, and
  // any further conversion would read an argument this call does not pass. The trace lines are
  // built anew on each call.
  std::fprintf(err, usageFormat, escapeOutsideText(programName).c_str(), traceFieldLines().c_str());
}

}  // namespace qelp
