#pragma once
// Whether new media may write the guest's changes back into their files.
// QELP_MEDIA_WRITE_DEFAULT turns it off with a value starting 0, F, f, N, n,
// P or p ("0", "false", "no", "protect"); anything else, unset and empty
// included, leaves it on. Both 5.25-inch and 3.5-inch media take it.

// The rule applied to one value; null means the variable is unset.
bool mediaWriteDefaultFromText(const char* value);

// The process-wide default, read from the environment on first use.
bool mediaWriteBackDefault();
