// The two operations that bracket every run of the door, the exit handling
// that makes the shut-down run however the program ends, and the waiting
// that hands the processor back while the door has nothing to do.
#pragma once

#include <string>
#include <string_view>

#include "pc/dos_services.h"

namespace line {
class Connection;
}

namespace door {

// Reads the command line and the drop file, starts the timers, installs
// the driver, opens the port (unless local), prepares the local screen
// and shows the start-up box; or stops the program. A line on listen:
// waits for its caller here, with the local screen saying so; the sysop's
// F10 and SIGTERM, SIGHUP, SIGINT or SIGQUIT end that wait at once, and
// the caller's time starts when the caller comes. A line that could not
// be made is named, with the reason, on the local screen, in the node log
// and on standard error.
void DoorStart();
// Writes the minutes left, the player record and the drop file back and
// gives the port back; removes the kit's exit handler. A line on listen:
// given up with nobody on it (F10, a signal, the wait's limit) writes back
// the minutes the drop file gave: no visit began, so none was used.
void DoorEnd();
// True from DoorStart until DoorEnd: the visit's watchdogs are armed.
bool DoorRunning();
// The kit's link in the exit chain: puts the previous handler back and
// runs DoorEnd.
void KitExitHandler();
// The usage screen for a command line without its two arguments. Stops.
[[noreturn]] void ShowUsage();
void ShowBanner();
// Fills the environment flags and code from the platform's answers.
void DetectMultitasker();
// Blocks until a key, a caller's byte, or the next change of the status
// clock, so that an idle door costs next to nothing.
void GiveUpTimeSlice();
void RestoreCursorShape();

// The connection of the caller's port, once the driver has made it (also
// when it could not be opened); nullptr in local mode and before.
line::Connection* PortLine();

// A path DoorStart built in the host directory, as the sysop would type it
// on this system, for reports. The directory and the file name are joined
// with a backslash, as DOS paths are written (and read here); a directory
// given the Linux way, without a backslash or drive letter of its own, is
// shown joined with '/' ("/bbs/game/PLAYER.DAT", not "/bbs/game\PLAYER.DAT").
std::string PathAsTyped(std::string_view path);

// The installers DoorStart runs for the drop file's choice of driver (the
// kit's own UART driver or the FOSSIL driver). Tests put their own here.
struct DriverInstallers {
  void (*uart)();
  void (*fossil)();
};
extern DriverInstallers driverInstallers;
// The installers of the two drivers this program has.
DriverInstallers BuiltInDrivers();

// The four credit lines of the start-up box, 33 characters each.
extern const char* const kBannerCredits[4];

// Undoes everything a run left in the kit, for tests: the kit's state, the
// drop file and player record, and the kit's exit handler.
void ResetDoorKit();

}  // namespace door
