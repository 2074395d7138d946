// mchurch NODE DIR: the MurkVale Church door.
//
// The host game starts the door from the directory that holds the
// church's own files, with the node number and the host game's directory.
// The unit start-up comes first, then the church, then the kit's
// shut-down; every other way out runs through the exit chain.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "church/church.h"
#include "comms/port_layer.h"
#include "comms/uart_driver.h"
#include "door/door_run.h"
#include "door/input.h"
#include "door/node_log.h"
#include "door/watch.h"
#include "line/connection.h"
#include "pc/serial_hardware.h"
#include "platform/display.h"
#include "platform/exit_chain.h"
#include "platform/keyboard.h"
#include "platform/program_args.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"

namespace {

// A caller on the door's own standard input and output shares the
// terminal with the local screen, which then stays dark.
bool CallerOnStdio() {
  for (int n = 1; n <= 8; ++n) {
    std::string name = "MCHURCH_COM" + std::to_string(n);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && std::strncmp(value, "stdio", 5) == 0) return true;
  }
  return false;
}

// A BBS may start the door with standard input, output or error closed.
// The next file opened would then take that number, and a message meant
// for standard error would land in it (PLAYER.DAT, say): fill the gaps.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: an fd:N line that was not inherited must
  // not be mistaken for whatever file would take its number.
  line::NoteInheritedDescriptors();
  OpenStandardDescriptors();
  platform::SetProgramArgs(argc, argv);
  comms::UartRegisterInterruptRoutines();
  comms::CommsInit();
  door::InstallHangupSignals();
  door::NodeLogBegin();

  pc::UartType uartType = pc::kDefaultUartType;
  if (!pc::UartTypeFromEnvironment(uartType)) {
    // For the sysop, by the node log's rule: never on the caller's line.
    door::NodeLogNotice(
        "MCHURCH_UART_TYPE names no UART (8250, 16450, 16550, 16550A); using 16550A");
  }
  pc::InstallSerialHardware(uartType);

  // The sysop's terminal shows the local screen and gives the local keys;
  // without one the door runs headless.
  platform::Terminal terminal;
  if (!CallerOnStdio() && terminal.Open()) {
    platform::SetDisplay(&terminal);
    platform::SetKeyboard(&terminal);
  }
  platform::Screen().bellHook = [] {
    if (platform::Display* display = platform::GetDisplay()) display->Bell();
  };

  door::WatchBegin();
  int code = platform::RunProgram([] {
    church::RunChurch();
    door::DoorEnd();
  });
  door::WatchEnd();

  // What the caller is still owed (the kick-off message, the last screen)
  // is handed to the line before it closes.
  pc::RemoveSerialHardware(1000);
  platform::RefreshDisplay();
  platform::SetDisplay(nullptr);
  platform::SetKeyboard(nullptr);
  terminal.Close();
  // The log's end line, and any trouble writing the log, once the terminal
  // is back as it was.
  door::NodeLogEnd(code);
  // A runtime error is reported once the terminal is back as it was, and
  // never on the caller's line (the node log's end line carries it too).
  if (!platform::RuntimeErrorReport().empty() && !door::StderrIsCallersLine()) {
    std::fprintf(stderr, "%s\n", platform::RuntimeErrorReport().c_str());
  }
  return code;
}
