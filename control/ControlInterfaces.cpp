#include "control/ControlInterfaces.h"

#include "media/AutosavedMedium.h"
#include "media/BlockWriteBack.h"
#include "media/MediaCommitExecutor.h"

namespace qelp {

namespace {

// Mounted media save through the process-wide media-commit worker; block
// backings write back through the process-wide block write-back executor.
// No card built so far offers a block backing, so the controller's commit
// tick finds none to hand here until one does.
class MediaCommitSaves final : public MediaSaveServices {
 public:
  void pollAutosave(AutosavedMedium& medium) override {
    (void)medium.pollAutosave(mediaCommitExecutor(), false);
  }
  void commitBlockBacking(Block512Backing& backing) override {
    backing.executor = writeBackExecutor();
    (void)backing.commit(false);
  }
  void drainMediaCommits() override { qelp::drainMediaCommits(); }
};

}  // namespace

MediaSaveServices& defaultMediaSaveServices() {
  static MediaCommitSaves services;
  return services;
}

}  // namespace qelp
