#pragma once
// alsa-lib, which SDL loads for its ALSA driver, prints its diagnostics to
// standard error instead of reporting them: a screenful on a machine without
// a sound card. silenceAlsaDiagnostics gives the library an error handler
// that says nothing, in the loaded instance SDL then uses too, and keeps it
// loaded. Unlike pointing descriptor 2 elsewhere for a while, this is safe
// while other threads print.

namespace qelp::platform {

// False when alsa-lib is not installed (then nothing prints for it either).
// Once is enough for the process; later calls change nothing.
bool silenceAlsaDiagnostics();

}  // namespace qelp::platform
