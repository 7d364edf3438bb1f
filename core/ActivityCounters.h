#pragma once
// Process-wide counters of events that matter to the rewind history and the
// input journal. Incremented from any thread; read without the machine lock.

#include <atomic>

#include "services/Types.h"

// Any guest-visible input change (keys typed or delivered, paddles, buttons).
extern std::atomic<u64> inputActivityCounter;
// Bytes from a serial peer that reached the guest.
extern std::atomic<u64> outsideBytesCounter;
// Media writes and printed output that a rewind cannot undo.
extern std::atomic<u64> irreversibleEffectCounter;
