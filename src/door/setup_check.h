// The sysop's set-up check (mchurch --check): what a visit will need from
// the host game's directory, the drop file and the line settings, looked at
// without changing anything. Each item gives one line: OK, or what is wrong
// and how to mend it. A fault is something a visit would fail on; a
// warning something that works but is likely not what the sysop meant.
//
// The door's own reading is the measure: paths are built and matched as
// DoorStart builds them, the drop file is parsed as ReadDropFile parses it,
// and a COM port's setting is read as the port's connection reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "door/drop_file.h"

namespace door {

enum class CheckStatus { kOk, kWarning, kFault };

struct CheckLine {
  CheckStatus status = CheckStatus::kOk;
  std::string item;  // what was looked at: "PLAYER.DAT", "MCHURCH_COM1"
  std::string text;  // what was found; for a fault, what is wrong and the mend
};

class SetupReport {
 public:
  void Ok(std::string_view item, std::string_view text);
  void Warn(std::string_view item, std::string_view text);
  void Fault(std::string_view item, std::string_view text);

  const std::vector<CheckLine>& lines() const { return lines_; }
  int Faults() const;
  int Warnings() const;
  // The lines as printed: "OK    PLAYER.DAT: ...", "WARN  ...", "FAIL  ...",
  // and a last line that says whether a visit would go ahead.
  std::string Text() const;

 private:
  std::vector<CheckLine> lines_;
};

// The user the check runs as, for the mends ("the door's user bbs (uid 1001)").
std::string CheckingUser();

// A file the door opens to read and write (in place, appending, or by
// replacing it): there, a regular file, readable and writable by this user,
// and, where it is a symbolic link, one the door writes through. Reports a
// fault under item (naming shown, the path as the sysop typed it) and
// returns false otherwise; missing tells what to do when it is not there.
// Nothing is opened for writing.
bool CheckReadWriteFile(const std::string& posixPath, std::string_view item, std::string_view shown,
                        std::string_view missing, SetupReport& report);

// Whether this user may create, replace, lock and remove files in a
// directory, tried on a temporary file of a unique name (never on a file
// the door uses), which is gone again afterwards. False with the step that
// failed and why.
bool ProbeDirectory(const std::string& posixDirectory, std::string* why);

// What the door kit's side of a visit needs, for a host directory as given
// on the door's command line and, when nodeText is not empty, one node.
struct HostCheck {
  std::string hostDirectory;  // DIR as typed, with its backslash added
  std::string nodeText;       // empty: no node given
  bool dropFileRead = false;  // the drop file was read: dropInfo holds it
  DropInfo dropInfo;
  std::int64_t playerRecords = -1;  // whole records in PLAYER.DAT; -1: unknown
};

// The node number as DoorStart takes it (the integer conversion, 0 to 255).
void CheckNodeText(HostCheck& host, SetupReport& report);
// PLAYER.DAT in the host directory: there, readable and writable, whole
// 236-byte records, at least one.
void CheckPlayerFile(HostCheck& host, SetupReport& report);
// INFO.<node> in the host directory, parsed as the door parses it: all 14
// lines, a time left above 0, a port of 0 to 8, a record PLAYER.DAT holds;
// writable, since the door writes it back.
void CheckDropFile(HostCheck& host, SetupReport& report);
// The line settings: the COM port the drop file names (nothing for a local
// visit) or, without a drop file, every MCHURCH_COMn that is set, each read
// as the door reads it; a device it names must be there.
void CheckLineSettings(const HostCheck& host, SetupReport& report);

}  // namespace door
