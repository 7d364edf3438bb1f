#pragma once
// Exclusive use of the machine between two slices of the emulation worker:
// the controller and an owning lock on its machine mutex, released when the
// record goes away.

#include <mutex>

class EmulationController;

struct MachineLock {
  EmulationController* controller = nullptr;  // not owned
  std::unique_lock<std::mutex> lock;          // owns the machine mutex while alive
};
