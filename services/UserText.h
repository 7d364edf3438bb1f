#pragma once
// A user of the host in words, as messages name another user's file or
// connection.

#include <string>

// "nobody, user 65534": the login name from the user database and the id;
// "user 12345" alone for an id the database lacks.
std::string userText(unsigned userId);
