#include "control/ControlInterfaces.h"

#include "media/AutosavedMedium.h"
#include "media/MediaCommitExecutor.h"

namespace qelp {

namespace {

// Mounted media save through the process-wide media-commit worker. Block
// devices have no write-back executor in this build, so their commit tick
// has nothing to do.
class MediaCommitSaves final : public MediaSaveServices {
 public:
  void pollAutosave(AutosavedMedium& medium) override {
    (void)medium.pollAutosave(mediaCommitExecutor(), false);
  }
  void commitBlockBacking(Block512Backing& /*backing*/) override {}
  void drainMediaCommits() override { qelp::drainMediaCommits(); }
};

}  // namespace

MediaSaveServices& defaultMediaSaveServices() {
  static MediaCommitSaves services;
  return services;
}

}  // namespace qelp
