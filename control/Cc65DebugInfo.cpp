/*
 * Reads cc65 debug-info text one line at a time. Each line is split into a type and key=value
 * fields. The first non-empty record must be a version record with major 2, and every later record
 * is filed into the id-keyed maps or the line list. Parsing fills a fresh object and moves it into
 * the caller's only on success, so a failed parse leaves the caller's info as it was. Label names
 * are qualified by walking parent symbols and scopes, both bounded by maxPathDepth, and
 * cc65LabelsToSymbolText writes one "name = $XXXX" line per distinct label.
 */
#include "control/Cc65DebugInfo.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "control/SymbolTable.h"
#include "core/HexText.h"

namespace {

using Fields = std::map<std::string, std::string>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A numeric field, when present and readable.
bool numberField(const Fields& fields, const char* key, u32& out) {
  const auto found = fields.find(key);
  return found != fields.end() && parseCc65Number(found->second, out);
}

// A signed id field (scope, parent); -1 when absent, unreadable or too large.
i32 idField(const Fields& fields, const char* key) {
  u32 value = 0;
  // A value above 0x7FFFFFFF would turn negative in the cast, so it is treated like a missing id.
  if (!numberField(fields, key, value) || value > 0x7FFFFFFF) return -1;
  return static_cast<i32>(value);
}

std::string textField(const Fields& fields, const char* key) {
  const auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

// The "+"-separated id list of a line record; unreadable items are left out.
std::vector<u32> spanList(std::string_view text) {
  std::vector<u32> ids;
  size_t start = 0;
  // The <= lets the last item be read. An empty text or an empty item, as in "3++5", gives an
  // empty piece that fails to parse and is dropped, so "3++5" yields {3, 5}.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('+', start), text.size());
    u32 id = 0;
    if (parseCc65Number(text.substr(start, end - start), id)) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

// Applies one record after the version record has been seen.
void addRecord(Cc65DebugInfo& info, const std::string& type, const Fields& fields) {
  u32 id = 0;
  // Line records need no id of their own. Every other record type without a readable id is
  // ignored.
  const bool hasId = numberField(fields, "id", id);
  if (type == "file" && hasId) {
    info.files[id] = textField(fields, "name");
  } else if (type == "seg" && hasId) {
    u32 start = 0;
    if (numberField(fields, "start", start)) info.segs[id] = start;
  } else if (type == "span" && hasId) {
    Cc65Span span;
    if (numberField(fields, "seg", span.seg) && numberField(fields, "start", span.start) &&
        numberField(fields, "size", span.size)) {
      info.spans[id] = span;
    }
  } else if (type == "line") {
    Cc65Line line;
    if (!numberField(fields, "file", line.file) || !numberField(fields, "line", line.line)) return;
    if (!numberField(fields, "type", line.type)) line.type = 0;
    line.spans = spanList(textField(fields, "span"));
    if (!line.spans.empty()) info.lines.push_back(std::move(line));
  } else if (type == "scope" && hasId) {
    info.scopes[id] = Cc65Scope{textField(fields, "name"), idField(fields, "parent")};
  } else if (type == "sym" && hasId) {
    Cc65Sym sym;
    sym.name = textField(fields, "name");
    sym.scope = idField(fields, "scope");
    sym.parent = idField(fields, "parent");
    // A symbol counts as a label only when its type is "lab" and its val field reads as a number.
    sym.isLabel = textField(fields, "type") == "lab" && numberField(fields, "val", sym.value);
    info.syms[id] = std::move(sym);
  }
}

}  // namespace

bool parseCc65Number(std::string_view text, u32& out) {
  u32 base = 10;
  // Requiring three characters leaves a bare "0x" in base 10, where the 'x' makes it fail instead
  // of becoming an empty hex number.
  if (text.size() >= 3 && (text.starts_with("0x") || text.starts_with("0X"))) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  u64 value = 0;
  for (char c : text) {
    const int digit = hexDigitValue(c);
    // Each digit must be below the base, so "1A" fails in decimal. The check at each step keeps
    // the u64 from ever overflowing, because the value never exceeds 0xFFFFFFFF before it is
    // multiplied by 16 at most.
    if (digit < 0 || static_cast<u32>(digit) >= base) return false;
    value = value * base + static_cast<u64>(digit);
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<u32>(value);
  return true;
}

bool splitCc65Record(std::string_view line, std::string& type, std::map<std::string, std::string>& fields) {
  fields.clear();
  const size_t typeEnd = line.find_first_of(" \t");
  // A record with no blank is a bare type with no fields. Empty lines never reach here because
  // parse skips them.
  if (typeEnd == std::string_view::npos) {
    type = std::string(line);
    return !line.empty();
  }
  type = std::string(line.substr(0, typeEnd));
  size_t pos = typeEnd;
  while (pos < line.size() && isBlank(line[pos])) ++pos;

  while (pos < line.size()) {
    const size_t equals = line.find('=', pos);
    // A missing '=' or an empty key makes the whole record malformed.
    if (equals == std::string_view::npos || equals == pos) return false;
    std::string key(line.substr(pos, equals - pos));
    std::string value;
    // A quoted value runs to the next quote with no escapes, so it may contain commas, as in
    // name="a,b". After the closing quote only a comma or the end of the line may follow. A
    // repeated key keeps its last value.
    if (equals + 1 < line.size() && line[equals + 1] == '"') {
      const size_t closing = line.find('"', equals + 2);
      if (closing == std::string_view::npos) return false;
      value = std::string(line.substr(equals + 2, closing - (equals + 2)));
      pos = closing + 1;
    } else {
      const size_t end = std::min(line.find(',', equals + 1), line.size());
      value = std::string(line.substr(equals + 1, end - (equals + 1)));
      pos = end;
    }
    fields[std::move(key)] = std::move(value);
    if (pos == line.size()) return true;
    if (line[pos] != ',') return false;
    ++pos;
    if (pos == line.size()) return false;  // a trailing comma promises another field
  }
  return true;
}

bool Cc65DebugInfo::parse(std::string_view text, Cc65DebugInfo& info, std::string& error) {
  error.clear();
  Cc65DebugInfo fresh;
  bool versionSeen = false;
  std::string type;
  Fields fields;
  u64 lineNumber = 0;
  size_t lineStart = 0;
  // Blank lines still count toward lineNumber, so error messages match the line number in the
  // file. A trailing CR is dropped so that CRLF text parses the same way.
  while (lineStart < text.size()) {
    const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    ++lineNumber;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;

    if (!splitCc65Record(line, type, fields)) {
      error = "Malformed cc65 debug record at line " + std::to_string(lineNumber) + ".";
      return false;
    }
    if (type == "version") {
      u32 major = 0;
      if (!numberField(fields, "major", major) || major != 2) {
        error = "Unsupported cc65 debug-info version (QELP reads major=2).";
        return false;
      }
      versionSeen = true;
      continue;
    }
    if (!versionSeen) {
      error = "Not a cc65 debug file (no version record first).";
      return false;
    }
    addRecord(fresh, type, fields);
  }
  if (!versionSeen) {
    error = "Not a cc65 debug file (no version record).";
    return false;
  }
  info = std::move(fresh);
  return true;
}

std::string Cc65DebugInfo::scopePath(i32 scopeId) const {
  std::vector<const std::string*> names;  // innermost first
  i32 id = scopeId;
  // The depth bound ends cyclic parent chains. Unnamed scopes add nothing, and each name ends in
  // "::", for example "outer::inner::", so the symbol name appends directly.
  for (int level = 0; level < maxPathDepth && id >= 0; ++level) {
    const auto found = scopes.find(static_cast<u32>(id));
    if (found == scopes.end()) break;
    if (!found->second.name.empty()) names.push_back(&found->second.name);
    id = found->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += **name;
    path += "::";
  }
  return path;
}

std::string Cc65DebugInfo::symbolPath(const Cc65Sym& sym, int depth) const {
  if (sym.parent >= 0 && depth < maxPathDepth) {
    const auto parent = syms.find(static_cast<u32>(sym.parent));
    // A parent symbol's full path is prefixed with no separator.
    if (parent != syms.end()) return symbolPath(parent->second, depth + 1) + sym.name;
  }
  return scopePath(sym.scope) + sym.name;
}

bool cc65LabelsToSymbolText(std::string_view text, Cc65LabelText& out, std::string& error,
                            std::string_view qualifier) {
  out = Cc65LabelText{};
  error.clear();
  Cc65DebugInfo info;
  if (!Cc65DebugInfo::parse(text, info, error)) return false;

  std::map<std::string, u32> written;  // full name -> value already emitted
  std::string lines;
  for (const auto& [id, sym] : info.syms) {
    if (!sym.isLabel) continue;
    std::string name;
    const auto parent = sym.parent >= 0 ? info.syms.find(static_cast<u32>(sym.parent)) : info.syms.end();
    if (parent != info.syms.end()) {
      // Depth starts at 1 because the label itself already takes one level.
      name = info.symbolPath(parent->second, 1) + sym.name;
    } else {
      name = info.scopePath(sym.scope) + sym.name;
    }

    const bool usable = SymbolTable::isValidName(name) && sym.value <= 0xFFFF;
    const auto earlier = written.find(name);
    // A name that is invalid, has a value above $FFFF, repeats with a different value, or comes
    // after maxNames have been written is counted as skipped. The first value written for a name
    // wins.
    if (!usable || (earlier != written.end() && earlier->second != sym.value) ||
        written.size() >= SymbolTable::maxNames) {
      ++out.skipped;
      continue;
    }
    // A repeat with the same value is neither written again nor counted as skipped.
    if (earlier != written.end()) continue;  // the same label again

    char value[8];
    std::snprintf(value, sizeof value, "$%04X", static_cast<unsigned>(sym.value));
    lines += name;
    lines += " = ";
    // With a qualifier the value reads "qualifier:$1234".
    if (!qualifier.empty()) {
      lines += qualifier;
      lines += ':';
    }
    lines += value;
    lines += '\n';
    written.emplace(std::move(name), sym.value);
    ++out.written;
  }

  // The skipped count stays in out even when this fails.
  if (out.written == 0) {
    error = "The cc65 debug file has no labels.";
    return false;
  }
  out.text = std::move(lines);
  return true;
}
