#include "control/ControlInterfaces.h"

namespace qelp {

namespace {

// Mounted media cannot save themselves yet, so there is nothing to poll,
// commit or wait for.
class NoBackgroundSaves final : public MediaSaveServices {
 public:
  void pollAutosave(AutosavedMedium& medium) override { (void)medium; }
  void commitBlockBacking(Block512Backing& backing) override { (void)backing; }
  void drainMediaCommits() override {}
};

}  // namespace

MediaSaveServices& defaultMediaSaveServices() {
  static NoBackgroundSaves services;
  return services;
}

}  // namespace qelp
