/*
 * Turns host text and key presses into what the guest reads at $C000 and $C010. typeText,
 * pasteText, injectRaw and pressKey run under the mutex and pass each character to deliverLocked,
 * which puts it in the latch or behind the type-ahead queue. publishLocked then mirrors strobe,
 * latch and queue state into atomics, so readData usually answers without the lock. Once
 * clearStrobe or readStrobeIIe drops the strobe, the next readData moves the oldest queued key
 * into the latch; after a carriage return with more keys queued it sets paused until resume.
 */
#include "core/Keyboard.h"

#include "core/ActivityCounters.h"
#include "core/ByteStream.h"

namespace {

constexpr u8 carriageReturn = 13;
constexpr u8 lineFeed = 10;
constexpr u8 tab = 9;

// Replacements for U+00C0-U+00FF, in code-point order.
constexpr const char* latinTable[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",  //
    "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",  //
    "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y",
};

// A continuation byte has the form 10xxxxxx.
bool isContinuation(u8 byte) { return (byte & 0xC0) == 0x80; }

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the
// bytes there do not form a valid sequence. Plain ASCII gives length 1.
size_t decodeUtf8(const u8* text, size_t length, size_t i, u32& codePoint) {
  const u8 lead = text[i];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t count;
  u32 value;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed
  // U+10FFFF, so both fall to the rejecting branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (length - i < count) return 0;
  for (size_t k = 1; k < count; ++k) {
    if (!isContinuation(text[i + k])) return 0;
    value = (value << 6) | (text[i + k] & 0x3F);
  }
  // Rejects overlong three-byte forms and the surrogates D800-DFFF; for example, E0 80 80 decodes
  // to 0 and is refused.
  if (count == 3 && !((value >= 0x800 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFF))) return 0;
  if (count == 4 && !(value >= 0x10000 && value <= 0x10FFFF)) return 0;
  codePoint = value;
  return count;
}

bool isValidUtf8(const u8* text, size_t length) {
  for (size_t i = 0; i < length;) {
    u32 ignored;
    const size_t step = decodeUtf8(text, length, i, ignored);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

u8 upper(u8 c) { return (c >= 'a' && c <= 'z') ? static_cast<u8>(c - 'a' + 'A') : c; }

}  // namespace

const char* transliterate(u32 u) {
  // U+00E9 gives index 0x29 = 41, which is "e".
  if (u >= 0xC0 && u <= 0xFF) return latinTable[u - 0xC0];
  switch (u) {
    case 0x00A0:
    case 0x2007:
    case 0x2009:
    case 0x200A:
    case 0x202F:
      return " ";
    case 0x00AB:
    case 0x00BB:
    case 0x201C:
    case 0x201D:
    case 0x201E:
      return "\"";
    case 0x00B4:
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
      return "'";
    case 0x00B7:
    case 0x2022:
      return "*";
    case 0x0152:
      return "OE";
    case 0x0153:
      return "oe";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2212:
      return "-";
    case 0x2026:
      return "...";
    default:
      return nullptr;
  }
}

void Keyboard::publishLocked() {
  // With 'A' (0x41) latched and unread, this stores 0xC1.
  published.store(static_cast<u8>((strobe ? 0x80 : 0) | latch), std::memory_order_release);
  queueNonEmpty.store(typeAhead.empty() ? 0 : 1, std::memory_order_release);
}

void Keyboard::deliverLocked(u8 c) {
  // While a key is unread or others wait, a new key goes behind them, so keys keep their order.
  if (strobe || !typeAhead.empty()) {
    typeAhead.push_back(static_cast<char>(c));
  } else {
    latch = c;
    strobe = 1;
  }
  inputActivityCounter.fetch_add(1, std::memory_order_relaxed);
}

size_t Keyboard::typeEngine(const char* text, size_t length, bool upperCase, bool paste) {
  if (!text || length == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  const size_t pending = pendingLocked();
  // pending counts an unread latched key; 4000 queued plus a strobe leaves 95.
  const size_t room = pending >= maxPending ? 0 : maxPending - pending;
  const u8* bytes = reinterpret_cast<const u8*>(text);
  // UTF-8 is decoded only when the whole text is valid; otherwise high bytes take the seven-bit
  // path below.
  const bool utf8 = paste && isValidUtf8(bytes, length);
  // typeText keeps the carriage-return state across calls, so a CR ending one call and an LF
  // starting the next still fold into one return; a paste starts fresh and does not store it.
  bool crState = paste ? false : typeCrPending != 0;
  size_t delivered = 0;

  // The upper-case option and the paste control filter apply to every
  // character delivered, including the letters of a transliteration.
  auto deliver = [&](u8 c) {
    // Past the room, characters are dropped uncounted, including the remaining letters of a
    // transliteration.
    if (delivered >= room) return;
    // A line feed has already become a carriage return by here, so it survives this filter.
    if (paste && c < 32 && c != tab && c != carriageReturn) return;
    if (upperCase) c = upper(c);
    deliverLocked(c);
    ++delivered;
  };

  for (size_t i = 0; i < length && delivered < room;) {
    if (utf8 && bytes[i] >= 0x80) {
      u32 codePoint = 0;
      const size_t step = decodeUtf8(bytes, length, i, codePoint);
      i += step;
      crState = false;
      // The text was validated, so step is never 0 here. Code points from U+E000 up are dropped.
      if (codePoint >= 0xE000) continue;
      if (const char* replacement = transliterate(codePoint)) {
        for (const char* r = replacement; *r; ++r) deliver(static_cast<u8>(*r));
      }
      continue;
    }
    // Outside decoded UTF-8, 0xC1 becomes 0x41 'A'.
    u8 c = bytes[i++] & 0x7F;
    // "A\r\nB" gives A, CR, B; a lone LF becomes CR; CR CR gives two returns.
    if (c == carriageReturn) {
      crState = true;
    } else if (c == lineFeed) {
      if (crState) {
        crState = false;
        continue;
      }
      c = carriageReturn;
    } else {
      crState = false;
    }
    deliver(c);
  }
  if (!paste) typeCrPending = crState ? 1 : 0;
  publishLocked();
  return delivered;
}

size_t Keyboard::typeText(const char* text, size_t length, bool upperCase) {
  return typeEngine(text, length, upperCase, false);
}

size_t Keyboard::pasteText(const char* text, size_t length, bool upperCase) {
  return typeEngine(text, length, upperCase, true);
}

size_t Keyboard::injectRaw(const u8* data, size_t length) {
  if (!data || length == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  const size_t pending = pendingLocked();
  const size_t room = pending >= maxPending ? 0 : maxPending - pending;
  size_t delivered = 0;
  for (size_t i = 0; i < length && delivered < room; ++i, ++delivered) deliverLocked(data[i] & 0x7F);
  publishLocked();
  return delivered;
}

void Keyboard::pressKey(int key) {
  std::lock_guard<std::mutex> lock(mutex);
  const u8 k = static_cast<u8>(key & 0x7F);
  // Records only the first press after the valid flag was last cleared; coldReset uses it to
  // restore a held key.
  if (!heldKeyCharValid) {
    heldKeyChar = k;
    heldKeyCharValid = 1;
  }
  bool anyDown = false;
  for (u64 word : keyMatrix) anyDown = anyDown || word != 0;
  // A press with no matrix key down lets the next //e $C010 read report a key down once.
  tapPending = anyDown ? 0 : 1;
  // With nothing queued, this overwrites even an unread key; otherwise the key joins the queue, or
  // is dropped when it is full.
  if (typeAhead.empty()) {
    latch = k;
    strobe = 1;
  } else if (pendingLocked() < maxPending) {
    typeAhead.push_back(static_cast<char>(k));
  }
  inputActivityCounter.fetch_add(1, std::memory_order_relaxed);
  publishLocked();
}

u8 Keyboard::readData() {
  // This lock-free path returns when a key is unread, the queue is empty or the queue is paused.
  const u8 current = published.load(std::memory_order_acquire);
  if ((current & 0x80) || !queueNonEmpty.load(std::memory_order_acquire) ||
      paused.load(std::memory_order_acquire)) {
    return current;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The state is checked again because it may have changed before the lock was taken.
  if (!strobe && !typeAhead.empty() && !paused.load(std::memory_order_relaxed)) {
    latch = static_cast<u8>(typeAhead.front());
    typeAhead.pop_front();
    strobe = 1;
    inputActivityCounter.fetch_add(1, std::memory_order_relaxed);
    // Holds the rest of the queue until resume.
    if (latch == carriageReturn && !typeAhead.empty()) paused.store(1, std::memory_order_release);
  }
  publishLocked();
  return published.load(std::memory_order_relaxed);
}

void Keyboard::clearStrobe() {
  std::lock_guard<std::mutex> lock(mutex);
  strobe = 0;
  publishLocked();
}

u8 Keyboard::readStrobeIIe() {
  std::lock_guard<std::mutex> lock(mutex);
  bool anyDown;
  // After any matrix event, bit 7 shows real keys held, or a pending tap whose key is still
  // unread; otherwise it mirrors the strobe.
  if (keyMatrixUsed) {
    bool matrixDown = false;
    for (u64 word : keyMatrix) matrixDown = matrixDown || word != 0;
    anyDown = matrixDown || (strobe && tapPending);
  } else {
    anyDown = strobe != 0;
  }
  // The tap counts for one read only.
  tapPending = 0;
  strobe = 0;
  publishLocked();
  return static_cast<u8>(latch | (anyDown ? 0x80 : 0));
}

void Keyboard::flushTypeAhead() {
  std::lock_guard<std::mutex> lock(mutex);
  typeAhead.clear();
  paused.store(0, std::memory_order_release);
  publishLocked();
}

void Keyboard::coldReset() {
  std::lock_guard<std::mutex> lock(mutex);
  typeAhead.clear();
  paused.store(0, std::memory_order_release);
  typeCrPending = 0;
  // Key 70 is bit 6 of word 1; the bound keeps the index inside the matrix.
  const bool held =
      lastMatrixKey < matrixKeys && ((keyMatrix[lastMatrixKey / 64] >> (lastMatrixKey % 64)) & 1);
  if (heldKeyCharValid && held) {
    latch = heldKeyChar;
    strobe = 1;
  } else {
    latch = 0;
    strobe = 0;
  }
  publishLocked();
}

void Keyboard::resume() {
  std::lock_guard<std::mutex> lock(mutex);
  paused.store(0, std::memory_order_release);
}

u8 Keyboard::latchBits() {
  std::lock_guard<std::mutex> lock(mutex);
  return latch & 0x7F;
}

void Keyboard::writeState(std::vector<u8>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  // The record is flags, latch, heldKeyChar, lastMatrixKey, the 8 matrix words and the queue
  // length and bytes, all little-endian, so 71 bytes plus one per queued key.
  const u8 flags = static_cast<u8>((strobe ? 1 : 0) | (keyMatrixUsed ? 2 : 0) | (tapPending ? 4 : 0) |
                                   (heldKeyCharValid ? 8 : 0) | (typeCrPending ? 16 : 0) |
                                   (paused.load(std::memory_order_relaxed) ? 32 : 0));
  out.push_back(flags);
  out.push_back(latch);
  out.push_back(heldKeyChar);
  appendU16LE(out, lastMatrixKey);
  for (u64 word : keyMatrix) appendU64LE(out, word);
  appendU16LE(out, static_cast<u16>(typeAhead.size()));
  for (char c : typeAhead) out.push_back(static_cast<u8>(c));
}
