#pragma once
// The cc65 tool chain's debug-info file (ld65 --dbgfile): one record per
// line, a type word, then comma-separated key=value fields, for example
//
//     version	major=2,minor=0
//     scope	id=1,name="_tick",mod=0,type=scope,size=9,parent=0,sym=14,span=5
//     sym	id=14,name="_tick",addrsize=absolute,size=9,scope=0,val=0x837,seg=0,type=lab
//
// Only the records that locate code are kept. cc65LabelsToSymbolText turns
// every label into a symbol-file line ("main::start = $0800") so that the
// symbol-file parser can read a debug file given in place of a symbol file.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/Types.h"

struct Cc65Span {
  u32 seg = 0;    // segment id
  u32 start = 0;  // offset in the segment
  u32 size = 0;   // bytes covered
};

struct Cc65Line {
  u32 file = 0;            // file id
  u32 line = 0;            // line number in that file
  u32 type = 0;            // 0 assembler source, 1 C source, 2 macro
  std::vector<u32> spans;  // span ids of the code the line produced
};

struct Cc65Scope {
  std::string name;  // empty for the outermost scope
  i32 parent = -1;   // enclosing scope id, -1 for none
};

struct Cc65Sym {
  std::string name;      // as written in the source; cheap locals start with "@"
  i32 scope = -1;        // scope id, -1 for none
  i32 parent = -1;       // the label a cheap local belongs to, -1 for none
  u32 value = 0;         // the label's address (when isLabel)
  bool isLabel = false;  // type "lab" with a readable value
};

// The result of cc65LabelsToSymbolText.
struct Cc65LabelText {
  std::string text;  // symbol-file lines, one per label
  u64 written = 0;   // labels turned into lines
  u64 skipped = 0;   // labels left out (bad name, value above $FFFF, clashing value, too many)
};

class Cc65DebugInfo {
 public:
  static constexpr int maxPathDepth = 64;  // bounds scope and parent walks in cyclic files

  std::map<u32, std::string> files;  // file id -> name
  std::map<u32, u32> segs;           // segment id -> start address
  std::map<u32, Cc65Span> spans;     // span id -> span
  std::vector<Cc65Line> lines;       // line records that name at least one span
  std::map<u32, Cc65Scope> scopes;   // scope id -> scope
  std::map<u32, Cc65Sym> syms;       // symbol id -> symbol

  // Reads a whole debug file. On failure info is left untouched and error
  // holds one of: "Malformed cc65 debug record at line N.", "Unsupported
  // cc65 debug-info version (QELP reads major=2).", "Not a cc65 debug file (no
  // version record first).", "Not a cc65 debug file (no version record).".
  [[nodiscard]] static bool parse(std::string_view text, Cc65DebugInfo& info, std::string& error);

  // The names of a scope and its ancestors, outermost first, each followed by
  // "::" ("main::"); empty for the unnamed outermost scope.
  [[nodiscard]] std::string scopePath(i32 scopeId) const;
  // A symbol's full name: its parent label's path for a cheap local (joined
  // with no separator, so "main::start@loop"), else its scope path.
  [[nodiscard]] std::string symbolPath(const Cc65Sym& sym, int depth) const;
};

// Splits one record into its type word and fields. A quoted value runs to the
// next double quote (no escapes) and may hold commas and spaces.
[[nodiscard]] bool splitCc65Record(std::string_view line, std::string& type,
                                   std::map<std::string, std::string>& fields);

// A decimal number, or hexadecimal after "0x"/"0X"; must fit in 32 bits.
[[nodiscard]] bool parseCc65Number(std::string_view text, u32& out);

// Turns every label of a debug file into a line "name = $XXXX" (the value
// preceded by "qualifier:" when a bank qualifier is given). Fails with the
// parse error, or with "The cc65 debug file has no labels." when none is usable.
[[nodiscard]] bool cc65LabelsToSymbolText(std::string_view text, Cc65LabelText& out, std::string& error,
                                          std::string_view qualifier);
