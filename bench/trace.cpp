// The cost of the instruction trace: a CPU-bound program in the RAM of a II+
// run frame by frame over Memory, untraced, and with every instruction
// formatted in the default line format and written out the way --trace-file
// does (to the null device, and to a temporary file). Reports emulated MHz,
// the ratio to a real Apple II (1,022,727 Hz) and, for the traced runs, how
// many times slower they are than the same program untraced (the target is
// at most 10).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "control/InstructionTrace.h"

namespace {

using bench::frameCycles;
constexpr u64 linesPerTraceFile = 2'000'000;  // the file is started afresh after this many lines

// A checksum loop over two pages, with a zero-page pointer that walks on
// through memory: loads, stores, indexed and indirect modes, carries, a
// taken branch per byte and a read-modify-write per page.
//
//   $0800  LDX #$00       A2 00
//   $0802  LDA $1000,X    BD 00 10
//   $0805  CLC            18
//   $0806  ADC $00        65 00
//   $0808  STA $00        85 00
//   $080A  LDA ($02),Y    B1 02
//   $080C  EOR $01        45 01
//   $080E  STA $01        85 01
//   $0810  INY            C8
//   $0811  INX            E8
//   $0812  BNE $0802      D0 EE
//   $0814  INC $03        E6 03
//   $0816  JMP $0800      4C 00 08
const std::vector<u8> checksumProgram = {0xA2, 0x00, 0xBD, 0x00, 0x10, 0x18, 0x65, 0x00, 0x85,
                                         0x00, 0xB1, 0x02, 0x45, 0x01, 0x85, 0x01, 0xC8, 0xE8,
                                         0xD0, 0xEE, 0xE6, 0x03, 0x4C, 0x00, 0x08};

// Passes the CPU's hook calls to the trace with each instruction's bank, as
// the debugger does while a trace runs.
class TraceForwarder final : public M6502DebugHook {
 public:
  TraceForwarder(Memory& memory, qelp::InstructionTraceSink& sink) : memory(memory), sink(sink) {}
  bool beforeInstruction(u16 pc) override {
    sink.beforeInstruction(pc, memory.describeAddress(pc, false));
    return false;
  }
  void afterInstruction(M6502& cpu, u16, int cycles) override { sink.afterInstruction(cpu, cycles); }
  void onInterrupt(M6502& cpu, u16, int cycles) override { sink.onInterrupt(cpu, cycles); }

 private:
  Memory& memory;
  qelp::InstructionTraceSink& sink;
};

struct Machine : bench::CpuOnMemory {
  Machine() {
    for (size_t i = 0; i < checksumProgram.size(); ++i) memory->mainRam[0x0800 + i] = checksumProgram[i];
    for (u32 a = 0x1000; a < 0x1200; ++a) memory->mainRam[a] = static_cast<u8>(a * 7);
    memory->mainRam[0x02] = 0x00;
    memory->mainRam[0x03] = 0x20;
    cpu->PC = 0x0800;
  }
};

// Emulated cycles per second over `frames` untraced frames.
double untracedHz(Machine& machine, int frames) {
  u64 cycles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) cycles += static_cast<u64>(machine.cpu->run(frameCycles));
  const double seconds = bench::secondsSince(start);
  return seconds > 0 ? static_cast<double>(cycles) / seconds : 0.0;
}

void BM_RunUntraced(benchmark::State& state) {
  Machine machine;
  u64 cycles = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) cycles += static_cast<u64>(machine.cpu->run(frameCycles));
  bench::reportEmulatedSpeed(state, static_cast<double>(cycles), bench::secondsSince(start));
}

// Runs the program with every instruction traced to path; `temporary`
// paths are started afresh now and then and removed at the end.
void runTraced(benchmark::State& state, const std::filesystem::path& path, bool temporary) {
  Machine machine;
  const double baselineHz = untracedHz(machine, 300);

  qelp::InstructionTrace trace;
  trace.lineCap = 0;
  qelp::OutputError error;
  if (!trace.start(path, "", machine.cpu.get(), machine.memory.get(), error)) {
    state.SkipWithError(error.code.message().c_str());
    return;
  }
  TraceForwarder forwarder(*machine.memory, trace);
  machine.cpu->debugHook = &forwarder;

  u64 cycles = 0;
  u64 lines = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cycles += static_cast<u64>(machine.cpu->run(frameCycles));
    if (temporary && trace.linesWritten() >= linesPerTraceFile) {
      lines += trace.linesWritten();
      const qelp::OutputOutcome closed = trace.close();
      if (!closed.written() || !trace.start(path, "", machine.cpu.get(), machine.memory.get(), error)) {
        state.SkipWithError("the trace file could not be written");
        break;
      }
    }
  }
  const double seconds = bench::secondsSince(start);
  lines += trace.linesWritten();
  machine.cpu->debugHook = nullptr;
  const bool complete = trace.close().written();
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  if (!complete) {
    state.SkipWithError("the trace file could not be written");
    return;
  }

  bench::reportEmulatedSpeed(state, static_cast<double>(cycles), seconds);
  const double tracedHz = seconds > 0 ? static_cast<double>(cycles) / seconds : 0.0;
  state.counters["lines_per_s"] = seconds > 0 ? static_cast<double>(lines) / seconds : 0.0;
  state.counters["slowdown_x"] = tracedHz > 0 ? baselineHz / tracedHz : 0.0;
}

// Lines formatted and buffered, and the buffers handed to a device that
// keeps nothing: the cost of the trace itself.
void BM_RunTracedToNullDevice(benchmark::State& state) { runTraced(state, "/dev/null", false); }

// The same into a temporary file: adds the host's file writing, which on a
// slow disk bounds the rate (a default-format line is about 88 bytes).
void BM_RunTracedToTempFile(benchmark::State& state) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("qelp_bench_trace_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       ".txt");
  runTraced(state, path, true);
}

}  // namespace

BENCHMARK(BM_RunUntraced);
BENCHMARK(BM_RunTracedToNullDevice);
BENCHMARK(BM_RunTracedToTempFile);
BENCHMARK_MAIN();
