#pragma once
// Hooks through which cards hand the OS-call tracer their trace lines and
// their Z80 instruction events. The tracer lives in control/; the slot bus
// only passes these pointers on, so they are declared here.

class Z80;

namespace qelp {

// Receives ready-made trace lines from a card.
class CardTraceSink {
 public:
  virtual ~CardTraceSink() = default;
  // One finished line, zero-terminated, without a line end.
  virtual void traceLine(const char* line) = 0;
};

// Also watches a card's Z80: called by the core before each instruction fetch.
class Z80Observer : public CardTraceSink {
 public:
  virtual void onInstruction(Z80& core) = 0;
};

}  // namespace qelp

// The part of a card's Z80 core that the slot bus touches: the observer the
// core calls before each instruction. The Z80 core derives from it.
struct Z80CoreHooks {
  qelp::Z80Observer* observer = nullptr;  // not owned; null = no tracing
};
