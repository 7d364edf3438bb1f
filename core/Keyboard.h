#pragma once
// The keyboard as the guest sees it at $C000 and $C010: a 7-bit latch with a
// strobe bit, plus a type-ahead queue through which the host types whole
// texts faster than a person could. After a carriage return leaves the
// queue, the rest is held back (`paused`) until Memory sees the guest's text
// screen stay still; Memory owns that pacing because it reads the screen.

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "services/Types.h"

class Keyboard {
 public:
  static constexpr size_t maxPending = 4096;  // queued keys plus a latched, unread one
  static constexpr int matrixKeys = 512;      // key numbers 0-511 of the key-down map

  std::mutex mutex;                  // guards everything below
  u8 latch = 0;                      // 7-bit code of the last key delivered to the guest
  u8 strobe = 0;                     // 1 while that key has not been acknowledged through $C010
  u8 keyMatrixUsed = 0;              // set by the first key up/down event: selects the $C010 rule
  u8 tapPending = 0;                 // a pressKey with no matrix key down counts as a key down once
  std::array<u64, 8> keyMatrix{};    // keys held down, by key number, bit (k & 63) of word k / 64
  u16 lastMatrixKey = 0;             // number of the last matrix key that went down
  u8 heldKeyChar = 0;                // character of the first pressKey after that key went down
  u8 heldKeyCharValid = 0;           // heldKeyChar is set
  u8 typeCrPending = 0;              // the last byte typeText handled was a carriage return
  std::atomic<u8> published{0};      // what a $C000 read returns: strobe in bit 7, latch below
  std::atomic<u8> queueNonEmpty{0};  // typeAhead is not empty
  std::atomic<u8> paused{0};         // the queue is held after a carriage return
  std::deque<char> typeAhead;        // queued 7-bit characters, oldest first

  // Queues typed keystrokes with CR LF folding; bytes from $80 on give their
  // low seven bits. Returns the number of characters taken.
  size_t typeText(const char* text, size_t length, bool upperCase);
  // Like typeText, but decodes UTF-8 (transliterating what it can, dropping
  // the rest) and drops control characters other than tab and return.
  size_t pasteText(const char* text, size_t length, bool upperCase);
  // Queues bytes & $7F unchanged.
  size_t injectRaw(const u8* data, size_t length);
  // A key from the host: replaces an unread key when nothing is queued.
  void pressKey(int key);

  // $C000: delivers the next queued key once the previous one was acknowledged.
  u8 readData();
  // $C010 write (any $C010-$C01F access on a II or II+).
  void clearStrobe();
  // //e read of $C010: any-key-down in bit 7, latch below; clears the strobe.
  u8 readStrobeIIe();
  // Warm reset: empties the queue and ends a pause; the latched key stays.
  void flushTypeAhead();
  // Cold reset: empties the queue and rebuilds the latch from a key still held.
  void coldReset();
  // Ends a pause after a carriage return.
  void resume();
  // The latch's low seven bits, under the mutex (the //e status reads).
  u8 latchBits();
  // Appends the keyboard's input-state record.
  void writeState(std::vector<u8>& out);

 private:
  size_t pendingLocked() const { return typeAhead.size() + strobe; }
  void deliverLocked(u8 c);
  void publishLocked();
  size_t typeEngine(const char* text, size_t length, bool upperCase, bool paste);
};

// Replacement text for a code point pasted from the host, or null when the
// character is dropped. Covers U+00A0-U+00FF and the punctuation listed in
// the table of Keyboard.cpp.
const char* transliterate(u32 codePoint);
