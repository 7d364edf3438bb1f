#pragma once
// Text from outside the program (names and fields read from files and
// archives, URLs, a server's replies, what the guest writes) made safe to
// print: a terminal must not take any of it for a control sequence, and a
// line break in it must not forge a log line of its own. Every message
// that carries such text passes it through here.

#include <string>
#include <string_view>

// `text` with every C0 control byte, DEL, C1 control (U+0080-U+009F, each
// of its two bytes) and byte that is not part of well-formed UTF-8 written
// as "\xHH" (tab, line feed and carriage return as "\t", "\n", "\r"); all
// other text, UTF-8 beyond ASCII included, is kept. A backslash stays as it
// is, so escaping twice changes nothing.
std::string escapeOutsideText(std::string_view text);

// How many bytes of `text` from `at` (which must be inside it)
// escapeOutsideText keeps as they are: 1 for a printable ASCII byte, the
// whole character for well-formed UTF-8 beyond ASCII that is not a C1
// control, and 0 for a byte it writes out. What else must stay clear of
// such bytes (a name in the media cache) asks here, so that the two never
// disagree.
size_t unescapedLength(std::string_view text, size_t at);
