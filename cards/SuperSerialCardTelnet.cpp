// SuperSerialCard's minimal telnet (RFC 854): commands and subnegotiations
// are stripped from what arrives, NVT line ends become the Apple II's CR,
// BINARY (RFC 856) and SUPPRESS-GO-AHEAD (RFC 858) are accepted and every
// other option refused. On transmit IAC is doubled and the guest's CR, which
// ends a line on the Apple II, goes out as the NVT's end of line, CR LF,
// unless the client asked for binary. The card never negotiates first.

#include "cards/SuperSerialCard.h"

namespace {

constexpr u8 nul = 0x00;
constexpr u8 lineFeed = 0x0A;
constexpr u8 carriageReturn = 0x0D;

}  // namespace

size_t SuperSerialCard::telnetFilter(u8* buffer, size_t length) {
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    u8 c = buffer[i];
    bool keep = false;
    switch (telnetState) {
      case TelnetState::Data:
        if (c == telnetIac) {
          telnetState = TelnetState::Command;
        } else {
          keep = true;
        }
        break;
      case TelnetState::Command:
        if (c == telnetSb) {
          telnetState = TelnetState::Subnegotiation;
        } else if (c >= telnetWill && c <= telnetDont) {
          telnetVerb = c;
          telnetState = TelnetState::Option;
        } else {
          keep = c == telnetIac;  // IAC IAC: an escaped data byte 255
          telnetState = TelnetState::Data;
        }
        break;
      case TelnetState::Option:
        telnetReply(telnetVerb, c);
        telnetVerb = 0;
        telnetState = TelnetState::Data;
        break;
      case TelnetState::Subnegotiation:
        if (c == telnetIac) telnetState = TelnetState::SubnegotiationCommand;
        break;
      case TelnetState::SubnegotiationCommand:
        telnetState = c == telnetSe ? TelnetState::Data : TelnetState::Subnegotiation;
        break;
    }

    if (peerBinary) {
      rxPendingCr = false;
    } else if (keep) {
      // NVT: CR LF, CR NUL and a lone LF each reach the guest as one CR.
      if (c == nul) {
        keep = false;
      } else if (c == lineFeed && rxPendingCr) {
        keep = false;
        rxPendingCr = false;
      } else {
        // Only a received CR waits for its LF: LF LF is two line ends.
        rxPendingCr = c == carriageReturn;
        if (c == lineFeed) c = carriageReturn;
      }
    }
    if (keep) buffer[kept++] = c;
  }
  return kept;
}

void SuperSerialCard::telnetReply(u8 verb, u8 option) {
  const bool accepted = option == optionBinary || option == optionSuppressGoAhead;
  u8 answer = 0;
  switch (verb) {
    case telnetWill:
      answer = accepted ? telnetDo : telnetDont;
      break;
    case telnetWont:
      answer = accepted ? telnetDont : 0;
      break;
    case telnetDo:
      answer = accepted ? telnetWill : telnetWont;
      break;
    case telnetDont:
      answer = accepted ? telnetWont : 0;
      break;
    default:
      return;
  }
  if (answer == 0) return;

  bool* flag = nullptr;
  if (accepted) {
    const bool peerSide = verb == telnetWill || verb == telnetWont;
    if (option == optionBinary) {
      flag = peerSide ? &peerBinary : &localBinary;
    } else {
      flag = peerSide ? &peerSga : &localSga;
    }
    // A confirmation of the state in force is not answered, so the two
    // sides cannot loop.
    const bool wanted = verb == telnetWill || verb == telnetDo;
    if (*flag == wanted) return;
  }

  std::lock_guard<std::mutex> lock(mutex);
  if (replyQueue.size() + 3 > replyQueueLimit) return;  // lost; the state stays as it was
  if (flag) *flag = verb == telnetWill || verb == telnetDo;
  replyQueue.insert(replyQueue.end(), {telnetIac, answer, option});
}

void SuperSerialCard::encodeTransmitByte(u8 b, std::vector<u8>& out) {
  if (settings.rawMode) {
    out.push_back(b);
    return;
  }
  if (localBinary) {
    txPendingCr = false;
    out.push_back(b);
    if (b == telnetIac) out.push_back(telnetIac);
    return;
  }
  // The LF goes out with its CR at once, so the client's line ends whatever
  // the pacing holds back; a guest that writes CR LF itself (CP/M does) gets
  // one line end, not two, even when its LF comes in a later drain.
  const bool lineFeedOfLastCr = txPendingCr && b == lineFeed;
  txPendingCr = b == carriageReturn;
  if (lineFeedOfLastCr) return;
  out.push_back(b);
  if (b == telnetIac) {
    out.push_back(telnetIac);
  } else if (b == carriageReturn) {
    out.push_back(lineFeed);
  }
}

void SuperSerialCard::resetTelnetState() {
  telnetState = TelnetState::Data;
  telnetVerb = 0;
  rxPendingCr = false;
  peerBinary = false;
  localBinary = false;
  peerSga = false;
  localSga = false;
  std::lock_guard<std::mutex> lock(mutex);
  replyQueue.clear();
  txPendingCr = false;
}
