// One second of Mockingboard speech rendered by the card's sound source,
// per voice. The source renders speech under the card's mutex, which the
// CPU thread waits on, so each second must take well under a second:
// SecondsOfSpeechPerSecond is how many seconds of speech one second of
// host time renders (the clips and formants should reach 50, the chip
// model 10).
//
//   Clips      the recorded phoneme clips (the voice in use)
//   Formants   the formant synthesiser
//   ChipModel  the model of the chip's circuit, on a synthetic data table

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "audio/MockingboardAudioSource.h"
#include "audio/MockingboardCard.h"

namespace {

constexpr unsigned sampleRate = 44100;
constexpr int blockFrames = 1024;
constexpr double clockHz = 1022727.0;

std::array<u8, Ssi263ChipModel::tableBytes> syntheticTable() {
  std::array<u8, Ssi263ChipModel::tableBytes> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<u8>((i * 37 + 0x81) ^ (i >> 3));
  return table;
}

void speakOneSecond(benchmark::State& state, int backEnd) {
  static const auto table = syntheticTable();
  ssi263BackEnd = backEnd;
  Ssi263ChipModel::setTable(backEnd == Ssi263::backEndChipModel ? table.data() : nullptr);
  MockingboardCard card(4, MockingboardCard::kindWithSpeech);
  card.setCpuClockHz(clockHz);
  card.setNominalClockHz(clockHz);
  card.setSampleRate(sampleRate);
  MockingboardCard::AudioSrc& source = *card.audio;
  source.setSampleRate(sampleRate);
  card.writeSlotRom(0x42, 0xA8);  // rate 10, inflection bit 11
  card.writeSlotRom(0x41, 0x40);
  card.writeSlotRom(0x44, 0xE0);
  card.writeSlotRom(0x43, 0x3F);  // CTL released, full amplitude
  std::vector<float> left(blockFrames), right(blockFrames);
  const int cyclesPerBlock = static_cast<int>(blockFrames * clockHz / sampleRate);
  u8 code = 2;
  for (auto _ : state) {
    for (int done = 0; done < static_cast<int>(sampleRate); done += blockFrames) {
      card.writeSlotRom(0x40, code);
      code = static_cast<u8>(2 + (code + 7) % 62);
      card.tick(cyclesPerBlock);
      source.renderStereo(left.data(), right.data(), blockFrames);
    }
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["SecondsOfSpeechPerSecond"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ssi263BackEnd = Ssi263::backEndClips;
  Ssi263ChipModel::setTable(nullptr);
}

void BM_SpeechClips(benchmark::State& state) { speakOneSecond(state, Ssi263::backEndClips); }
void BM_SpeechFormants(benchmark::State& state) { speakOneSecond(state, Ssi263::backEndFormants); }
void BM_SpeechChipModel(benchmark::State& state) { speakOneSecond(state, Ssi263::backEndChipModel); }
BENCHMARK(BM_SpeechClips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeechFormants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeechChipModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
