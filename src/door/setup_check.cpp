/*
 * Checks ahead of time whether a visit could run, testing the node number, the host game's files
 * and the COM port settings and collecting one report line per finding. What one check learns is
 * passed to the next through HostCheck, so the order matters: CheckNodeText first, then
 * CheckPlayerFile, CheckDropFile and CheckLineSettings. CheckDropFile compares the caller's record
 * number with the count CheckPlayerFile stored, and CheckLineSettings takes the port from the drop
 * file once that has been accepted. SetupReport keeps the lines in call order, and one fault among
 * them turns its closing verdict from going ahead to failing.
 */
#include "door/setup_check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comms/helpers.h"
#include "door/door_run.h"
#include "door/number_conversion.h"
#include "door/player_record.h"
#include "line/connection.h"
#include "platform/dos_files.h"
#include "platform/short_string.h"

namespace door {

namespace {

// Copies the message into a string, because the text strerror returns may be overwritten by a
// later call.
std::string Errno(int err) {
  return std::strerror(err);
}

// Only exactly 1 takes the singular: 1 gives "1 record", while 0 gives "0 records" and 2 gives "2
// records".
std::string Plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string FileType(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What the door could not do, in the door's own report's words.
std::string WhatFails(int dosError) {
  return "a visit would stop with error " + std::to_string(dosError) + " (" +
         platform::DosErrorText(dosError) + ")";
}

// A host directory path as DoorStart builds it, for this system and shown.
std::string HostPath(const HostCheck& host, std::string_view name) {
  return host.hostDirectory + std::string(name);
}

}  // namespace

// The item and text are copied, so callers may pass temporaries built just for the call. The same
// holds for Warn and Fault.
void SetupReport::Ok(std::string_view item, std::string_view text) {
  lines_.push_back({CheckStatus::kOk, std::string(item), std::string(text)});
}
void SetupReport::Warn(std::string_view item, std::string_view text) {
  lines_.push_back({CheckStatus::kWarning, std::string(item), std::string(text)});
}
void SetupReport::Fault(std::string_view item, std::string_view text) {
  lines_.push_back({CheckStatus::kFault, std::string(item), std::string(text)});
}

// Each comparison adds 0 or 1, so warnings and good lines do not count here.
int SetupReport::Faults() const {
  int n = 0;
  for (const CheckLine& line : lines_) n += line.status == CheckStatus::kFault;
  return n;
}

int SetupReport::Warnings() const {
  int n = 0;
  for (const CheckLine& line : lines_) n += line.status == CheckStatus::kWarning;
  return n;
}

// One line per finding in the order they were added, then a verdict that depends on faults alone.
// With 1 fault and 2 warnings it ends "A visit would fail: 1 fault (2 warnings)."; with no fault
// and 1 warning, "A visit would go ahead (1 warning)."
std::string SetupReport::Text() const {
  std::string out;
  for (const CheckLine& line : lines_) {
    // The labels are padded to six characters so that the items line up in one column.
    switch (line.status) {
      case CheckStatus::kOk: out += "OK    "; break;
      case CheckStatus::kWarning: out += "WARN  "; break;
      case CheckStatus::kFault: out += "FAIL  "; break;
    }
    out += line.item + ": " + line.text + "\n";
  }
  int faults = Faults();
  int warnings = Warnings();
  if (faults > 0) {
    out += "A visit would fail: " + Plural(faults, "fault", "faults");
  } else {
    out += "A visit would go ahead";
  }
  if (warnings > 0) out += " (" + Plural(warnings, "warning", "warnings") + ")";
  out += ".\n";
  return out;
}

// Names the effective user, the same identity the AT_EACCESS permission checks in this file test.
// A uid without a passwd entry gives just "uid 1000"; otherwise the login name comes first and the
// uid follows in brackets.
std::string CheckingUser() {
  uid_t uid = ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  std::string name = pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
  if (pw == nullptr) return name;
  return name + " (uid " + std::to_string(uid) + ")";
}

// Reports at most one fault, the first that applies, and returns false with it; on success it adds
// no line, so the caller can write its own OK line with more detail. The text in missing is used
// both for an absent file and for a link that leads nowhere.
bool CheckReadWriteFile(const std::string& posixPath, std::string_view item, std::string_view shown,
                        std::string_view missing, SetupReport& report) {
  std::string where(shown);
  // lstat looks at the link itself, where stat would follow it; the owner tested below must be the
  // link's own, not that of the file it points to.
  struct stat link {};
  if (::lstat(posixPath.c_str(), &link) != 0) {
    report.Fault(item, where + " is not there: " + std::string(missing));
    return false;
  }
  if (S_ISLNK(link.st_mode) && !platform::LinkOwnerTrusted(link.st_uid)) {
    report.Fault(
        item,
        where + " is a symbolic link owned by another user (uid " + std::to_string(link.st_uid) +
            "), which the door will not write through: " + WhatFails(platform::kAccessDenied) +
            "; mend: replace it by the file itself or a link of your own");
    return false;
  }
  // From here on the target counts. The name itself is known to exist, so a failure is reported as
  // a link whose target is missing.
  struct stat st {};
  if (::stat(posixPath.c_str(), &st) != 0) {
    report.Fault(
        item, where + " is a symbolic link to a file that is not there: " + std::string(missing));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    report.Fault(item, where + " is " + FileType(st.st_mode) +
                           ", not a regular file: " + WhatFails(platform::kAccessDenied) +
                           "; mend: put the file itself in its place");
    return false;
  }
  // AT_EACCESS tests with the effective user and group; without it faccessat would use the real
  // ones, which differ when the program runs set-uid or set-gid.
  if (::faccessat(AT_FDCWD, posixPath.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    // Saved at once, because CheckingUser looks up the passwd entry while the message is built and
    // may change errno.
    int err = errno;
    report.Fault(item, where + " cannot be read and written by the door's user " + CheckingUser() +
                           " (" + Errno(err) + "): " + WhatFails(platform::kAccessDenied) +
                           "; mend: give that user read and write access to it (chown or chmod)");
    return false;
  }
  return true;
}

// Tries in the directory itself what file rewriting needs: create, write, lock, rename over an
// existing file and remove. On failure *why holds the first reason and the later steps are
// skipped, but the cleanup still runs. On success *why is left untouched.
bool ProbeDirectory(const std::string& posixDirectory, std::string* why) {
  // An empty directory means the current one; without the "." the path would begin with "/" and
  // probe the root directory.
  std::string base = (posixDirectory.empty() ? std::string(".") : posixDirectory) + "/";
  std::string first = base + ".mchurch-check." + std::to_string(::getpid()) + ".XXXXXX";
  // The copy must be taken before mkstemp replaces the XXXXXX in first with the name it chose,
  // since the second call needs the pattern intact.
  std::string second = first;
  int fd = ::mkstemp(first.data());
  if (fd < 0) {
    *why = "cannot create a file there (" + Errno(errno) + ")";
    return false;
  }
  bool ok = true;
  // Creating an empty file can succeed where storing data does not, for instance on a full disk,
  // so one byte is really written.
  if (::write(fd, "x", 1) != 1) {
    *why = "cannot write a file there (" + Errno(errno) + ")";
    ok = false;
  }
  if (ok) {
    struct flock fl {};
    // Start and length stay zero from the initialiser, which means the whole file. F_SETLK returns
    // at once instead of waiting when the lock cannot be had.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      *why = "cannot take a lock on a file there (" + Errno(errno) + ")";
      ok = false;
    }
  }
  ::close(fd);
  // Replacing: a new file renamed over an old one, as every rewrite does.
  int fd2 = ok ? ::mkstemp(second.data()) : -1;
  if (ok && fd2 < 0) {
    *why = "cannot create a second file there (" + Errno(errno) + ")";
    ok = false;
  }
  if (fd2 >= 0) ::close(fd2);
  bool renamed = false;
  if (ok) {
    if (::rename(first.c_str(), second.c_str()) != 0) {
      *why = "cannot replace a file there (" + Errno(errno) + ")";
      ok = false;
    } else {
      // The rename took away the first name, so only the second is left to remove.
      renamed = true;
    }
  }
  // The order of the conditions matters: unlink stands before ok, so the file is removed even
  // after an earlier failure, while the test of ok afterwards keeps the first reason in *why.
  if (!renamed && ::unlink(first.c_str()) != 0 && ok) {
    *why = "cannot remove a file there (" + Errno(errno) + ")";
    ok = false;
  }
  if (fd2 >= 0 && ::unlink(second.c_str()) != 0 && ok) {
    *why = "cannot remove a file there (" + Errno(errno) + ")";
    ok = false;
  }
  return ok;
}

// An empty node text means no node was given and adds no line. A bad one is reported and then
// cleared, so that CheckDropFile returns at once instead of looking for a file with a senseless
// name.
void CheckNodeText(HostCheck& host, SetupReport& report) {
  if (host.nodeText.empty()) return;
  std::int32_t node = 0;
  if (!ParseInteger(host.nodeText, node) || node < 0 || node > 255) {
    report.Fault("node", "'" + host.nodeText +
                             "' is not a node number 0 to 255: the door would stop at once; mend: "
                             "give the node number the host game passes");
    host.nodeText.clear();
    return;
  }
  report.Ok("node", host.nodeText + ": the drop file INFO." + host.nodeText);
}

// Sets host.playerRecords only when every test has passed; CheckDropFile compares record numbers
// only if that count is zero or more.
void CheckPlayerFile(HostCheck& host, SetupReport& report) {
  constexpr std::string_view kItem = "PLAYER.DAT";
  // "C:" or an empty DIR is the current directory, as the door finds it.
  std::string directory = platform::MapDosPath(host.hostDirectory);
  if (directory.empty()) directory = ".";
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
    report.Fault(kItem, "the host game's directory " + PathAsTyped(host.hostDirectory) +
                            " is not there: mend: give the directory that holds the host game's "
                            "PLAYER.DAT and INFO.<node>");
    return;
  }
  std::string typed = HostPath(host, kItem);
  // The limit applies to the path as typed, before MapDosPath turns it into a path for this
  // system.
  if (typed.size() > platform::String255::kMax) {
    report.Fault(kItem, PathAsTyped(typed) + " is longer than 255 characters: " +
                            WhatFails(platform::kPathNotFound) +
                            "; mend: reach the host game's directory by a shorter path (a link)");
    return;
  }
  std::string path = platform::MapDosPath(typed);
  std::string shown = PathAsTyped(typed);
  if (!CheckReadWriteFile(path, kItem, shown,
                          WhatFails(platform::kFileNotFound) +
                              "; mend: give the host game's directory, the one with its players",
                          report)) {
    return;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  auto size = static_cast<std::int64_t>(st.st_size);
  constexpr auto kRecord = static_cast<std::int64_t>(kPlayerRecordSize);
  // Zero needs its own test because 0 % 236 is 0. A file of 472 bytes passes as 2 records; one of
  // 500 leaves 28 over and is a fault.
  if (size == 0 || size % kRecord != 0) {
    report.Fault(kItem, shown + " is " + Plural(size, "byte", "bytes") +
                            ", not a whole number of " + std::to_string(kRecord) +
                            "-byte records: it is not the host game's player file, or was cut "
                            "short; mend: restore it from the host game or its backup");
    return;
  }
  host.playerRecords = size / kRecord;
  report.Ok(kItem, shown + ": " + Plural(host.playerRecords, "record", "records"));
}

// Stores the drop file's contents in host only if nothing is wrong with them, so CheckLineSettings
// never picks a port from a rejected file.
void CheckDropFile(HostCheck& host, SetupReport& report) {
  if (host.nodeText.empty()) return;
  std::string item = "INFO." + host.nodeText;
  std::string typed = HostPath(host, item);
  if (typed.size() > platform::String255::kMax) {
    report.Fault(item, PathAsTyped(typed) +
                           " is longer than 255 characters: " + WhatFails(platform::kPathNotFound) +
                           "; mend: reach the host game's directory by a shorter path (a link)");
    return;
  }
  std::string path = platform::MapDosPath(typed);
  std::string shown = PathAsTyped(typed);
  if (!CheckReadWriteFile(path, item, shown,
                          "the door would say \"The INFO.* file was ** NOT ** found!!!\" and end; "
                          "mend: the host game writes it before it starts the door (check the "
                          "node number and the directory)",
                          report)) {
    return;
  }
  // Read as ReadDropFile reads it: only as far as the lines go, and never
  // past its bound.
  platform::DosFile file;
  int error = file.Open(typed, platform::DosFile::Mode::kRead);
  DropFileReader reader;
  std::size_t total = 0;
  bool tooLong = false;
  // Ends when the reader has its lines, at the end of the file, on an error, or once the total
  // passes the bound. A file that ends early is no error here; the line count below deals with it.
  while (error == platform::kDosOk && !reader.done()) {
    char buffer[512];
    std::size_t got = 0;
    error = file.Read(buffer, sizeof buffer, &got);
    if (error != platform::kDosOk || got == 0) break;
    total += got;
    if (total > kDropFileMaxBytes) {
      tooLong = true;
      break;
    }
    reader.Feed(std::string_view(buffer, got));
  }
  (void)file.Close();
  if (error != platform::kDosOk || tooLong) {
    report.Fault(item, shown +
                           (tooLong ? " has no end to its lines within " +
                                          std::to_string(kDropFileMaxBytes) + " bytes"
                                    : " cannot be read") +
                           ": it is no drop file; mend: let the host game write it anew");
    return;
  }
  // A last line without its CR still counts, as the reader keeps it.
  int lines = reader.linesEnded();
  // The count of ended lines is also the index of the line still open, so text there makes one
  // more. Testing the count first keeps the index inside the array.
  if (lines < kDropFileLines && !reader.lines()[lines].empty()) ++lines;
  DropInfo info = DropInfoFromLines(reader.lines());
  // Only the first problem found is reported. Too few lines comes first, because the values taken
  // from missing lines would be meaningless.
  std::string broken;
  if (lines < kDropFileLines) {
    broken = "has " + Plural(lines, "line", "lines") + " of " + std::to_string(kDropFileLines) +
             " (the door reads the rest as empty)";
  } else if (info.commPort > 8) {
    broken = "names port " + std::to_string(info.commPort) +
             " on line 9: the door would end at once (0 is a local visit, 1 to 8 COM1 to COM8)";
  } else if (info.minutesLeft <= 0) {
    broken = "gives the caller " + std::to_string(info.minutesLeft) +
             " minutes on line 5: the visit would end at once";
  } else if (host.playerRecords >= 0 && info.recordNumber >= host.playerRecords) {
    // With 2 records, numbers 0 and 1 exist; record 2 would start at byte 472, the end of the
    // file, and reading it would fail.
    broken = "names record " + std::to_string(info.recordNumber) + " on line 1, but PLAYER.DAT " +
             "holds " + Plural(host.playerRecords, "record", "records") + " (0 to " +
             std::to_string(host.playerRecords - 1) + "): " + WhatFails(platform::kDiskReadError);
  }
  if (!broken.empty()) {
    report.Fault(item, shown + " " + broken + "; mend: let the host game write it anew");
    return;
  }
  host.dropFileRead = true;
  host.dropInfo = info;
  std::string where = info.commPort == 0
                          ? std::string("a visit at the local keyboard")
                          : "COM" + std::to_string(info.commPort) + " through the " +
                                (info.useFossil ? "FOSSIL driver" : "door's UART driver");
  report.Ok(item, shown + ": caller " + info.displayName.str() + ", record " +
                      std::to_string(info.recordNumber) + ", " +
                      Plural(info.minutesLeft, "minute", "minutes") + ", " + where);
}

namespace {

// One COM port's setting, as its connection would read it. A fault is
// reported as a warning instead when the port is not the one a visit uses.
void CheckComSetting(int com, bool used, SetupReport& report) {
  std::string name = "MCHURCH_COM" + std::to_string(com);
  const char* value = std::getenv(name.c_str());
  line::ConnectionSpec lineSpec = line::ComConnectionSpec(com);
  // A warning leaves the verdict alone, so a bad setting for a port this visit does not use cannot
  // make the report say that the visit would fail.
  auto problem = [&](const std::string& text) {
    if (used) {
      report.Fault(name, text);
    } else {
      report.Warn(name, text + " (not the port this node's drop file names)");
    }
  };
  if (!lineSpec.error.empty()) {
    problem(lineSpec.error +
            "; mend: one of tcp:HOST:PORT, listen:[HOST:]PORT, fd:N, stdio or a device path, "
            "then options (telnet or raw, baud=N, pace, term=auto, utf8, cp437) after commas");
    return;
  }
  // A variable set to an empty string counts as unset, here as in CheckLineSettings.
  std::string setting = value != nullptr && *value != '\0'
                            ? std::string("'") + value + "'"
                            : "unset, so COM" + std::to_string(com) + " is " + lineSpec.path;
  std::string described = line::MakeConnection(lineSpec)->Describe();
  // Only a device path can be examined further from here; an fd setting gets a note in its
  // description, and the other kinds go straight to the OK line.
  switch (lineSpec.kind) {
    case line::ConnectionSpec::Kind::kDevice: {
      struct stat st {};
      if (::stat(lineSpec.path.c_str(), &st) != 0) {
        problem(setting + ": the device " + lineSpec.path + " is not there (" + Errno(errno) +
                "); mend: set " + name + " to the caller's line (listen:PORT, fd:N, stdio, ...)");
        return;
      }
      if (!S_ISCHR(st.st_mode)) {
        problem(setting + ": " + lineSpec.path + " is " + FileType(st.st_mode) +
                ", not a serial device or pty; mend: set " + name + " to the caller's line");
        return;
      }
      if (::faccessat(AT_FDCWD, lineSpec.path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        problem(setting + ": the door's user " + CheckingUser() + " cannot open " + lineSpec.path +
                " (" + Errno(errno) + "); mend: add the user to the device's group (dialout)");
        return;
      }
      break;
    }
    case line::ConnectionSpec::Kind::kFd:
      described += " (passed on by the BBS when it starts the door; not open here to look at)";
      break;
    default: break;
  }
  report.Ok(name, setting + ": " + described);
}

}  // namespace

// Checks the port the visit uses even when its variable is unset, and other ports only when theirs
// is set. If the drop file names COM2 and MCHURCH_COM1 is also set, trouble with COM2 is a fault
// and trouble with COM1 a warning.
void CheckLineSettings(const HostCheck& host, SetupReport& report) {
  int used = 0;  // the port a visit on this node uses; 0: none, or not known
  if (host.dropFileRead) {
    used = host.dropInfo.commPort;
    if (used == 0) report.Ok("line", "a local visit: no COM port is used");
  }
  bool any = false;
  for (int com = 1; com <= 8; ++com) {
    const char* value = std::getenv(("MCHURCH_COM" + std::to_string(com)).c_str());
    bool set = value != nullptr && *value != '\0';
    // Without an accepted drop file the port is unknown, so each one that is set is treated as
    // used and its problems count as faults.
    if (com == used || set) CheckComSetting(com, com == used || !host.dropFileRead, report);
    any = any || set;
  }
  // Says something about the line when nothing above did: with no accepted drop file and no
  // variable set, the loop has checked no port.
  if (!any && !host.dropFileRead) {
    report.Ok("line",
              "no MCHURCH_COM1 ... MCHURCH_COM8 set: COMn is /dev/ttyS(n-1), and a "
              "local visit needs none (give NODE to check the port its drop file names)");
  }
}

}  // namespace door
