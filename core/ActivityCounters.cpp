/*
 * Defines the three process-wide atomic counters, all starting at zero.
 */
#include "core/ActivityCounters.h"

std::atomic<u64> inputActivityCounter{0};
std::atomic<u64> outsideBytesCounter{0};
std::atomic<u64> irreversibleEffectCounter{0};
