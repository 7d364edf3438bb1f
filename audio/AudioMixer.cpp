#include "audio/AudioMixer.h"

#include <algorithm>

void mixSources(float* out, int frames, const std::vector<AudioSource*>& sources, const MixParams& params,
                MixState& state) {
  (void)sources;
  (void)params;
  (void)state;
  if (frames > 0) std::fill(out, out + 2 * static_cast<size_t>(frames), 0.0f);
}
