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
#include "church/church_check.h"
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

// How to call the door, for --help and, after the usage screen, for a
// sysop who gave too few arguments (the screen itself is gone by then).
// It fits on an 80 x 25 screen with the shell's prompt.
constexpr const char* kUsage =
    "Usage: mchurch NODE DIR             a visit (the host game starts it so)\n"
    "       mchurch --check DIR [NODE]  look at the set-up, changing nothing\n"
    "       mchurch --help | -h | --version\n"
    "NODE is the node number (0 to 255), DIR the host game's directory (with\n"
    "PLAYER.DAT and the drop file INFO.NODE). The door runs in the directory\n"
    "that holds the church's MCHURCH.DAT and MRKPOOR.POT and the news LOGNOW.TXT.\n"
    "\n"
    "MCHURCH_COM1 ... MCHURCH_COM8: what the drop file's COM port is attached to\n"
    "  tcp:HOST:PORT       connect out to a caller side that listens\n"
    "  listen:[HOST:]PORT  wait for one caller (on 127.0.0.1 unless HOST)\n"
    "  fd:N                descriptor N, passed on by the BBS (a socket or tty)\n"
    "  stdio               the caller on standard input and output\n"
    "  /dev/ttyS0, ...     a serial device or a pty (unset: /dev/ttyS(n-1))\n"
    "  then, after commas: telnet or raw, baud=N, pace, term=auto, utf8, cp437\n"
    "Environment: MCHURCH_LISTEN_TIMEOUT_MS (listen's wait in ms, 60000),\n"
    "  MCHURCH_LOCK_TIMEOUT_MS (the lock's wait in ms, 30000), MCHURCH_UART_TYPE\n"
    "  (8250, 16450, 16550 or 16550A), MCHURCH_SEED (fixed random draws),\n"
    "  MCHURCH_LOG (a node log; %n is the node), MCHURCH_WATCH (a directory for\n"
    "  mchurch-watch's sockets).\n"
    "--check, run as the door's user from the church's directory, says OK or\n"
    "what is wrong and how to mend it, one line per item; exit 1: a visit fails.\n"
    "The manual: man mchurch, and /usr/share/doc/mchurch/README.md.\n";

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
  if (argc >= 2) {
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (first == "--version") {
      std::printf("mchurch (MurkVale Church) %s\n", MCHURCH_VERSION);
      return 0;
    }
    // Before the inherited descriptors are noted: an fd:N line is the
    // BBS's to pass at a visit, and is not open when the sysop checks.
    if (first == "--check") {
      if (argc < 3 || argc > 4) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      door::SetupReport report = church::RunSetupCheck(argv[2], argc == 4 ? argv[3] : "");
      std::fputs(report.Text().c_str(), stdout);
      return report.Faults() > 0 ? 1 : 0;
    }
  }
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
  // The usage screen has gone with the terminal's own screen: what it
  // asked for is said again where it stays.
  if (platform::ParamCount() < 2 && !door::StderrIsCallersLine()) std::fputs(kUsage, stderr);
  return code;
}
