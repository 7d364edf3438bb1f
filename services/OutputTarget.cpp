#include "services/OutputTarget.h"

#include <utility>

#include "platform/EntryReplacement.h"
#include "platform/HostFolders.h"
#include "services/NotAFileText.h"
#include "services/TemporaryFile.h"
#include "services/UserText.h"

namespace qelp {

namespace {

namespace fs = std::filesystem;
using platform::EntryStatus;
using platform::FolderHandle;

// A socket at an output's name, in the words an input gets for one; the
// system's "No such device or address" (what opening one says) does not
// say what is there.
class SocketTargetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socket target"; }
  std::string message(int) const override { return notAFileText(fs::file_type::socket); }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::no_such_device_or_address;
  }
};

const SocketTargetCategory socketTargetCategory;

std::error_code socketTargetError() { return {1, socketTargetCategory}; }

bool isWrittenInPlace(fs::file_type type) {
  return type == fs::file_type::fifo || type == fs::file_type::character || type == fs::file_type::block;
}

// The kind of output an entry gives, or the system's reason why there is none.
std::optional<OutputKind> kindOf(const EntryStatus& entry, std::error_code& ec) {
  switch (entry.type) {
    case fs::file_type::not_found:
      return OutputKind::newFile;
    case fs::file_type::regular:
      return OutputKind::replacedFile;
    case fs::file_type::directory:
      ec = std::make_error_code(std::errc::is_a_directory);
      return std::nullopt;
    case fs::file_type::socket:
      ec = socketTargetError();
      return std::nullopt;
    default:
      if (isWrittenInPlace(entry.type)) return OutputKind::inPlace;
      ec = std::make_error_code(std::errc::invalid_argument);
      return std::nullopt;
  }
}

// The owner travels in the error's value, one above the user id, so that
// the value is never 0 (no error) for root.
class AnotherUsersEntryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "output target"; }
  std::string message(int value) const override {
    return "it belongs to " + userText(static_cast<unsigned>(value) - 1) +
           ", not to this user or the folder's owner, in a world-writable sticky folder";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::permission_denied;
  }
};

const AnotherUsersEntryCategory anotherUsersEntryCategory;

// The sticky rule's refusal in words: the system says only "Operation not
// permitted". The owner travels as above; one category says that the owner
// is the folder's, the other that it is not.
class StickyRuleCategory final : public std::error_category {
 public:
  explicit StickyRuleCategory(bool folderOwners) : folderOwners(folderOwners) {}
  const char* name() const noexcept override { return "sticky folder"; }
  std::string message(int value) const override {
    return "it belongs to " + userText(static_cast<unsigned>(value) - 1) +
           (folderOwners ? ", the folder's owner" : "") +
           ", and in a sticky folder only a file's owner or the folder's owner may replace it";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::operation_not_permitted;
  }

 private:
  bool folderOwners;  // the file's owner owns the folder too
};

const StickyRuleCategory stickyRuleCategory{false};
const StickyRuleCategory stickyRuleFolderOwnersCategory{true};

// A file is replaced only as the sticky rule lets this user rename over it.
bool stickyRuleAllowsReplacing(const FolderHandle& folder, const EntryStatus& entry, std::error_code& ec) {
  const EntryStatus folderStatus = folder.ownStatus(ec);
  if (ec) return false;
  if (platform::stickyRuleAllowsReplacing(folderStatus, entry, ec)) return true;
  ec = stickyRuleRefusalError(entry.ownerId, entry.ownerId == folderStatus.ownerId);
  return false;
}

// In a world-writable sticky folder an entry of another user's is refused,
// whatever it is: a socket or a folder as much as a file, a FIFO or a device.
bool isAnotherUsersPlant(const FolderHandle& folder, const EntryStatus& entry, std::error_code& ec) {
  if (entry.type == fs::file_type::not_found) return false;
  const EntryStatus folderStatus = folder.ownStatus(ec);
  if (ec) return true;
  if (!platform::isAnotherUsersEntryInSharedFolder(folderStatus, entry)) return false;
  ec = anotherUsersEntryError(entry.ownerId);
  return true;
}

// A seekable output into a FIFO or device spools in the temporary folder.
bool temporaryFolderTakesSpool(OutputError& error) {
  const fs::path temp = platform::tempFolder();
  FolderHandle folder = FolderHandle::open(temp, error.code);
  if (!error.code) folder.mayChangeEntries(error.code);
  if (!error.code) return true;
  error.refusedRole = "the temporary folder";
  error.refusedPath = temp;
  return false;
}

}  // namespace

std::error_code anotherUsersEntryError(unsigned ownerId) {
  return {static_cast<int>(ownerId + 1), anotherUsersEntryCategory};
}

std::error_code stickyRuleRefusalError(unsigned ownerId, bool ownerHasTheFolder) {
  return {static_cast<int>(ownerId + 1),
          ownerHasTheFolder ? stickyRuleFolderOwnersCategory : stickyRuleCategory};
}

std::optional<JudgedOutput> judgeOutput(const fs::path& target, const OutputOptions& options,
                                        OutputError& error) {
  error = {};
  std::error_code& ec = error.code;
  std::optional<WalkedPath> walked = walkPath(target, ec);
  if (!walked || isAnotherUsersPlant(walked->folder, walked->entry, ec)) return std::nullopt;
  const std::optional<OutputKind> kind = kindOf(walked->entry, ec);
  if (!kind) return std::nullopt;
  JudgedOutput judged;
  static_cast<WalkedPath&>(judged) = std::move(*walked);
  judged.kind = *kind;
  switch (judged.kind) {
    case OutputKind::newFile:
      judged.folder.mayChangeEntries(ec);
      break;
    case OutputKind::replacedFile:
      if (judged.folder.mayChangeEntries(ec)) stickyRuleAllowsReplacing(judged.folder, judged.entry, ec);
      break;
    case OutputKind::inPlace:
      if (judged.folder.mayWriteInto(judged.name, ec) && options.seekable) temporaryFolderTakesSpool(error);
      break;
  }
  if (ec) return std::nullopt;
  return judged;
}

bool mayReplaceChangedEntry(const FolderHandle& folder, const EntryStatus& now, std::error_code& ec) {
  ec.clear();
  switch (now.kind) {
    case EntryStatus::Kind::missing:
      return true;
    case EntryStatus::Kind::regular:
      return !isAnotherUsersPlant(folder, now, ec) && stickyRuleAllowsReplacing(folder, now, ec);
    case EntryStatus::Kind::directory:
      ec = std::make_error_code(std::errc::is_a_directory);
      return false;
    default:
      // A link, a FIFO, a device, a socket.
      ec = entryChangedError();
      return false;
  }
}

OutputIdentity identityOf(const JudgedOutput& judged) {
  if (judged.kind != OutputKind::newFile) return {judged.entry.identity, {}};
  std::error_code ec;
  const EntryStatus folder = judged.folder.ownStatus(ec);
  return {folder.identity, judged.name};
}

}  // namespace qelp
