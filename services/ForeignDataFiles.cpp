#include "services/ForeignDataFiles.h"

#include <system_error>

#include "platform/FileOwner.h"
#include "services/AppPaths.h"
#include "services/Logger.h"
#include "services/TextEscape.h"

namespace fs = std::filesystem;

namespace {

bool trusted(unsigned ownerId) {
  return ownerId == qelp::platform::processUserId() || ownerId == qelp::platform::rootUserId;
}

std::string shown(const fs::path& path) { return escapeOutsideText(path.string()); }

// "nobody, user 65534", or "user 1234" for an id the user database lacks.
std::string userText(unsigned userId) {
  const std::string name = qelp::platform::userNameOf(userId);
  const std::string id = "user " + std::to_string(userId);
  return name.empty() ? id : escapeOutsideText(name) + ", " + id;
}

std::string reasonText(const ForeignDataFile& file) {
  std::string what;
  if (file.throughLink)
    what = "what the link " + shown(file.owned) + " leads to";
  else if (file.owned == file.candidate)
    what = "it";
  else
    what = "the folder " + shown(file.owned);
  return what + " belongs to " + userText(file.ownerId);
}

}  // namespace

std::optional<ForeignDataFile> foreignEntryOnTheWay(const fs::path& folder, const fs::path& name) {
  // The entries as the search names them: "roms", not "./roms", for the
  // current folder.
  std::vector<fs::path> walk = {folder.empty() ? fs::path(".") : folder};
  fs::path at = folder;
  for (const fs::path& part : name) {
    at = at.empty() ? part : at / part;
    walk.push_back(at);
  }
  const fs::path& candidate = walk.back();
  for (const fs::path& entry : walk) {
    std::error_code ec;
    const std::optional<unsigned> own = qelp::platform::fileOwnerId(entry, false, ec);
    if (!own) return std::nullopt;  // missing: there is nothing to take
    if (!trusted(*own)) return ForeignDataFile{candidate, entry, false, *own};
    // For anything but a link this is the same entry again.
    const std::optional<unsigned> destination = qelp::platform::fileOwnerId(entry, true, ec);
    if (destination && !trusted(*destination)) return ForeignDataFile{candidate, entry, true, *destination};
  }
  return std::nullopt;
}

std::string passedOverText(const std::vector<ForeignDataFile>& passedOver, const std::string& option,
                           const fs::path& ownFolder) {
  std::string text = "passed over ";
  for (size_t i = 0; i < passedOver.size(); ++i) {
    if (i > 0) text += ", ";
    text += shown(passedOver[i].candidate) + " (" + reasonText(passedOver[i]) + ")";
  }
  text += ": data files of a user who is neither you nor root are not taken";
  const char* which = passedOver.size() == 1 ? "it" : "one";
  if (!option.empty())
    text += "; " + option + " can still name " + which;
  else
    text += std::string("; to use ") + which + ", copy it into " + shown(ownFolder);
  return text;
}

void warnPassedOver(const std::string& name, const std::vector<ForeignDataFile>& passedOver,
                    const std::string& option) {
  if (passedOver.empty()) return;
  logWarn(name.c_str(), passedOverText(passedOver, option, (AppPaths::dataHomePath() / name).parent_path()));
}
