/*
 * Decodes spool records into events by adding each LEB128 step to the running cycle. cutShort
 * marks bytes that end inside a record, as opposed to a spool failure.
 */
#include "audio/AyEventSpool.h"

bool AyEventSpool::Reader::next(AyWriteEvent& event) {
  u8 byte = 0;
  if (!bytes.next(byte)) return false;
  u64 step = byte & 0x7F;
  for (int shift = 7; byte & 0x80; shift += 7) {
    // A shift past 63 means a step longer than 64 bits.
    if (!bytes.next(byte) || shift > 63) {
      cutShort = !bytes.failed();
      return false;
    }
    step |= static_cast<u64>(byte & 0x7F) << shift;
  }
  u8 fields[3];
  if (bytes.read(fields, 3) != 3) {
    cutShort = !bytes.failed();
    return false;
  }
  cycle += step;
  event = {cycle, fields[0], fields[1], fields[2]};
  return true;
}

std::string AyEventSpool::Reader::error() const {
  if (bytes.failed()) return bytes.error();
  return cutShort ? "the held AY writes end inside a write" : std::string();
}
