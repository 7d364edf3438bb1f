#include "audio/WavRecorder.h"

WavRecorder::~WavRecorder() { discard(); }
bool WavRecorder::begin(const std::filesystem::path&, unsigned, int, std::string& error) {
  error = "not built yet";
  return false;
}
void WavRecorder::append(const float*, u64) {}
bool WavRecorder::finish(std::string& error, const std::filesystem::path&) {
  error = "no recording in progress";
  return false;
}
void WavRecorder::discard() {}
void writeWavHeader(std::array<u8, WavRecorder::headerBytes>& header, unsigned, unsigned, u64) {
  header.fill(0);
}
i16 wavSampleFromFloat(float) { return 0; }
