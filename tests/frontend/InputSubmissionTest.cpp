// Text input on its way to the guest: offered to Memory's input tap first,
// cut to 16,384 bytes without splitting a UTF-8 sequence, and typed straight
// into the keyboard when no tap takes it.

#include "frontend/InputSubmission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/EmulationController.h"
#include "control/SymbolTable.h"
#include "core/InputTap.h"
#include "frontend/CaptureRun.h"
#include "frontend/HeadlessOptions.h"
#include "frontend/MachineAssembly.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp;

// Keeps a copy of each event it is offered, in order, and returns `answer`. A test can then choose
// whether the tap takes the text (true) or hands it back to the caller to type (false).
class RecordingTap final : public InputTap {
 public:
  bool answer = true;
  std::vector<InputEvent> events;
  bool onInput(const InputEvent& event) override {
    events.push_back(event);
    return answer;
  }
};

struct Machine {
  // The controller lives on the heap, while the tap is a plain member whose address is given to
  // Memory in the constructor.
  std::unique_ptr<EmulationController> controller = std::make_unique<EmulationController>(true);
  RecordingTap tap;
  Machine() { controller->memory.inputTap = &tap; }
  // Members are destroyed in reverse order, so the tap goes before the controller. Clearing the
  // pointer first means the controller never holds the address of a destroyed tap.
  ~Machine() { controller->memory.inputTap = nullptr; }
};

TEST(SubmitInput, WithoutATapTheCallerTypes) {
  EmulationController controller(true);
  // With no tap installed, submitInput returns false, which tells the caller to type the text into
  // the keyboard itself.
  EXPECT_FALSE(submitInput(controller, InputKind::paste, "RUN\r", 4));
}

TEST(SubmitInput, TheTapGetsOneEventAndDecides) {
  Machine m;
  EXPECT_TRUE(submitInput(*m.controller, InputKind::paste, "RUN\r", 4));
  // The tap's return value becomes submitInput's result. The second call still reaches the tap, as
  // the count of two events below shows.
  m.tap.answer = false;
  EXPECT_FALSE(submitInput(*m.controller, InputKind::typedText, "x", 1));
  ASSERT_EQ(m.tap.events.size(), 2u);
  EXPECT_EQ(m.tap.events[0].type, 4);
  EXPECT_EQ(m.tap.events[0].text, "RUN\r");
  // Text events leave the `a` and `hash` fields at zero.
  EXPECT_EQ(m.tap.events[0].a, 0);
  EXPECT_EQ(m.tap.events[0].hash, 0u);
  EXPECT_EQ(m.tap.events[1].type, 6);
  EXPECT_EQ(m.tap.events[1].text, "x");
}

TEST(SubmitInput, LongTextIsCutOutsideUtf8Sequences) {
  const std::string a16383(16383, 'a');
  struct Case {
    const char* name;
    std::string text;
    size_t kept;
  };
  // The limit is 16,384 bytes. In the two-byte case, C3 starts at index 16,383 and its
  // continuation sits at 16,384, so the cut moves back to 16,383. In the four-byte case, F0 sits
  // at 16,382, so nothing of it is kept. When the sequence ends at index 16,383, the cut stays at
  // 16,384. With 40 stray 0x80 bytes from index 16,370, the cut backs up only three bytes, to
  // 16,381.
  const std::vector<Case> cases = {
      {"short text is whole", "hello", 5},
      {"exactly 16,384 bytes", std::string(16384, 'a'), 16384},
      {"ASCII is cut at 16,384", std::string(20000, 'a'), 16384},
      {"a two-byte sequence across the cut", a16383 + "\xC3\xA9" + "tail", 16383},
      {"a four-byte sequence across the cut", std::string(16382, 'a') + "\xF0\x9F\x98\x80" + "tail", 16382},
      {"a sequence ending at the cut", std::string(16382, 'a') + "\xC3\xA9" + "tail", 16384},
      {"a run of stray continuation bytes: back three at most",
       std::string(16370, 'a') + std::string(40, '\x80'), 16381},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The tap answers true by default, so every case counts as taken.
    EXPECT_TRUE(submitInput(*m.controller, InputKind::typedText, c.text.data(), c.text.size()));
    ASSERT_EQ(m.tap.events.size(), 1u);
    EXPECT_EQ(m.tap.events[0].text, c.text.substr(0, c.kept));
  }
}

TEST(SubmitInput, ScheduledTypingOfACaptureRunGoesThroughTheTap) {
  Machine m;
  const std::string rom = (test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom").string();
  // A nonzero result means the ROM loaded.
  ASSERT_NE(m.controller->memory.loadAppleIIRom(rom.c_str(), false), 0);
  m.controller->cpu.powerOn();
  m.controller->setRunState(1);
  HeadlessOptions options;
  options.frames = 2;
  options.typing = {{0, "CATALOG\r", false}};
  SymbolTable symbols;
  AssembledMachine machine;
  CaptureRun run(options, symbols, *m.controller, machine);
  (void)run.run();
  ASSERT_FALSE(m.tap.events.empty());
  EXPECT_EQ(m.tap.events[0].type, 6);
  EXPECT_EQ(m.tap.events[0].text, "CATALOG\r");
  EXPECT_TRUE(options.typing[0].typed);
  // Because the tap took the text, nothing was queued as type-ahead and the keyboard strobe stayed
  // clear.
  EXPECT_TRUE(m.controller->memory.keyboard.typeAhead.empty()) << "the tap took it, so the keyboard did not";
  EXPECT_EQ(m.controller->memory.keyboard.strobe, 0);
}

}  // namespace
