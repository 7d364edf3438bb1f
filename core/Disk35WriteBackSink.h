#pragma once
// Deferred 3.5-inch saves: a drive that ejects its disk hands a prepared save
// to the emulation controller's write-back queue, which writes it on its own
// thread. Declared here so that the drives (storage35/) and the controller
// (control/) meet without either including the other.

#include <functional>
#include <string>

namespace qelp {

// A prepared save of one 3.5-inch image, handed over by a drive that ejects
// its disk. `commit` writes it without the machine mutex and returns success,
// with the reason in `error` on failure; an invalid save is never written.
struct PendingDiskSave {
  bool valid = false;
  std::function<bool(std::string& error, std::string* divertedPath)> commit;
};

// Receives deferred 3.5-inch saves. `done` runs later, on another thread,
// under the machine mutex, with the outcome. False when the save was not
// taken (not valid, or the receiver has shut down): `done` never runs then.
class Disk35WriteBackSink {
 public:
  virtual ~Disk35WriteBackSink() = default;
  virtual bool enqueue(PendingDiskSave&& save,
                       std::function<void(bool ok, const std::string& error)> done) = 0;
};

}  // namespace qelp
