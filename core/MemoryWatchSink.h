#pragma once
// Where Memory reports accesses to watched addresses (the debugger).

#include "core/BankId.h"
#include "services/Types.h"

namespace qelp {

class MemoryWatchSink {
 public:
  virtual ~MemoryWatchSink() = default;
  // A plain access report; Memory itself never calls it.
  virtual void onMemoryAccess(u16 /*addr*/, u8 /*value*/, bool /*isWrite*/) {}
  // An access to a watched address, with where it landed.
  virtual void checkWatch(u16 addr, u8 value, bool isWrite, const BankId& where) = 0;
};

}  // namespace qelp
