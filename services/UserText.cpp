/*
 * Names a user by escaped login name and id, or by id alone when the name lookup is empty.
 */
#include "services/UserText.h"

#include "platform/FileOwner.h"
#include "services/TextEscape.h"

std::string userText(unsigned userId) {
  const std::string name = qelp::platform::userNameOf(userId);
  const std::string id = "user " + std::to_string(userId);
  return name.empty() ? id : escapeOutsideText(name) + ", " + id;
}
