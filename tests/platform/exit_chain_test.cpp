#include "platform/exit_chain.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string trace;
ExitHandler savedA = nullptr;
ExitHandler savedB = nullptr;
ExitHandler savedS = nullptr;

void HandlerA() {
  SetExitHandler(savedA);
  trace += "A";
}
void HandlerB() {
  SetExitHandler(savedB);
  trace += "B" + std::to_string(ExitCode());
}
// A handler that stops again, as a failing clean-up would.
void HandlerStopping() {
  SetExitHandler(savedS);
  trace += "S";
  Halt(7);
}

class ExitChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetExitChain();
    trace.clear();
  }
  void TearDown() override { ResetExitChain(); }
};

TEST_F(ExitChainTest, NewestHandlerRunsFirstAndSeesTheCode) {
  int code = RunProgram([] {
    savedA = SetExitHandler(HandlerA);
    savedB = SetExitHandler(HandlerB);
    trace += "body;";
    Halt(3);
    trace += "not reached";  // NOLINT
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(trace, "body;B3A");
  EXPECT_EQ(CurrentExitHandler(), nullptr);
}

TEST_F(ExitChainTest, NormalReturnRunsTheChainWithCodeZero) {
  int code = RunProgram([] { savedB = SetExitHandler(HandlerB); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(trace, "B0");
}

TEST_F(ExitChainTest, RemovingAHandlerKeepsItFromRunning) {
  int code = RunProgram([] {
    savedA = SetExitHandler(HandlerA);
    savedB = SetExitHandler(HandlerB);
    SetExitHandler(savedB);  // B takes itself out again
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(trace, "A");
}

TEST_F(ExitChainTest, AStopInsideTheChainSetsTheCodeAndTheChainGoesOn) {
  int code = RunProgram([] {
    savedB = SetExitHandler(HandlerB);
    savedS = SetExitHandler(HandlerStopping);
    // HandlerStopping hands over to HandlerB, which must still run.
    Halt(0);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(trace, "SB7");
}

TEST_F(ExitChainTest, RuntimeErrorKeepsItsReportForTheProgramEntry) {
  int code = RunProgram([] { RunError(101, "Runtime error 101: Disk write error (X)"); });
  EXPECT_EQ(code, 101);
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 101: Disk write error (X)");
}

// A clean-up that meets the same fault again (the record on a full disk)
// adds its report; one that stops as the kit does, with 0, does not make
// the error a success. The first error stays the exit code.
ExitHandler savedE = nullptr;
ExitHandler savedZ = nullptr;
void HandlerFailingAgain() {
  SetExitHandler(savedE);
  RunError(5, "Runtime error 5: File access denied (Y)");
}
void HandlerStoppingWithZero() {
  SetExitHandler(savedZ);
  Halt(0);
}

TEST_F(ExitChainTest, LaterStopsKeepTheFirstRuntimeErrorAndAddTheirReports) {
  int code = RunProgram([] {
    savedZ = SetExitHandler(HandlerStoppingWithZero);
    savedE = SetExitHandler(HandlerFailingAgain);
    RunError(101, "Runtime error 101: Disk write error (X)");
  });
  EXPECT_EQ(code, 101);
  EXPECT_EQ(RuntimeErrorReport(),
            "Runtime error 101: Disk write error (X)\nRuntime error 5: File access denied (Y)");
  // The state goes with the run: the next program starts clean.
  ResetExitChain();
  EXPECT_EQ(RunProgram([] {
              savedZ = SetExitHandler(HandlerStoppingWithZero);
              Halt(3);
            }),
            0);
  EXPECT_EQ(RuntimeErrorReport(), "");
}

// A report told with the runtime errors' that is not one (the drop file
// the kit could not write back): it changes no exit code, it follows the
// reports before it, and a runtime error met after it is still the cause,
// its report first and its number the exit code.
TEST_F(ExitChainTest, AReportThatIsNoRuntimeErrorNeitherSetsNorHidesTheCause) {
  EXPECT_EQ(RunProgram([] {
              AddErrorReport("told");
              Halt(0);
            }),
            0);
  EXPECT_EQ(RuntimeErrorReport(), "told");

  ResetExitChain();
  EXPECT_EQ(RunProgram([] { RunError(101, "Runtime error 101: Disk write error (X)"); }), 101);
  AddErrorReport("told");
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 101: Disk write error (X)\ntold");

  ResetExitChain();
  EXPECT_EQ(RunProgram([] {
              savedE = SetExitHandler(HandlerFailingAgain);
              AddErrorReport("told");
              Halt(0);
            }),
            5);
  EXPECT_EQ(RuntimeErrorReport(), "Runtime error 5: File access denied (Y)\ntold");
}

}  // namespace
}  // namespace platform
