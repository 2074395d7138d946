// mchurch NODE DIR: the MurkVale Church door.
//
// The host game starts the door from the directory that holds the
// church's own files, with the node number and the host game's directory.
// The unit start-up comes first, then the church, then the kit's
// shut-down; every other way out runs through the exit chain.
#include <cstdio>

#include "church/church.h"
#include "comms/port_layer.h"
#include "door/door_run.h"
#include "door/input.h"
#include "platform/display.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"

int main(int argc, char** argv) {
  platform::SetProgramArgs(argc, argv);
  comms::CommsInit();
  door::InstallHangupSignals();

  // The sysop's terminal shows the local screen and gives the local keys;
  // without one the door runs headless.
  platform::Terminal terminal;
  if (terminal.Open()) {
    platform::SetDisplay(&terminal);
    platform::SetKeyboard(&terminal);
  }
  platform::Screen().bellHook = [] {
    if (platform::Display* display = platform::GetDisplay()) display->Bell();
  };

  int code = platform::RunProgram([] {
    church::RunChurch();
    door::DoorEnd();
  });

  platform::RefreshDisplay();
  platform::SetDisplay(nullptr);
  platform::SetKeyboard(nullptr);
  terminal.Close();
  // A runtime error is reported once the terminal is back as it was.
  if (!platform::RuntimeErrorReport().empty()) {
    std::fprintf(stderr, "%s\n", platform::RuntimeErrorReport().c_str());
  }
  return code;
}
