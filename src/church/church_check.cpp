#include "church/church_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "church/church_files.h"
#include "church/shared_files.h"
#include "door/door_run.h"
#include "platform/dos_files.h"

namespace church {

namespace {

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

// A file the church reads a number from and rewrites: the ledger (its
// date stamp) or the pot (its balance).
void CheckNumberFile(std::string_view name, std::size_t maxBytes, std::string_view holds,
                     std::string_view stops, door::SetupReport& report) {
  std::string path = platform::MapDosPath(name);
  if (!door::CheckReadWriteFile(path, name, std::string(name),
                                "the door never creates it, and " + std::string(stops) +
                                    " would stop with error 2 (File not found); mend: create it "
                                    "empty here (touch " +
                                    std::string(name) + "), owned by the door's user",
                                report)) {
    return;
  }
  std::string contents;
  if (int err = platform::ReadWholeFile(name, &contents, maxBytes)) {
    std::string why = platform::TakeFileRefusal(path);
    report.Fault(name, "cannot be read: error " + std::to_string(err) + " (" +
                           platform::DosErrorText(err) + (why.empty() ? "" : ": " + why) +
                           "); mend: empty it (: > " + std::string(name) + ")");
    return;
  }
  std::int32_t value = 0;
  if (!ParseFileNumber(contents, &value)) {
    report.Fault(name, "does not begin with a number (" + std::string(holds) +
                           "): a visit would stop with error " +
                           std::to_string(platform::kInvalidNumber) + " (" +
                           platform::DosErrorText(platform::kInvalidNumber) +
                           "); mend: write the number alone in it, or empty it (: > " +
                           std::string(name) + ")");
    return;
  }
  // An empty ledger or pot is how a new church starts: the first visit of
  // a day stamps the one and refills the other.
  report.Ok(name, std::string(holds) + " " + std::to_string(value) +
                      (contents.empty() ? " (empty: the first visit of a day fills it in)" : ""));
}

// The daily news: appended to by the church, read by the host game, so
// best a link to the host game's own file (or that file itself, when the
// church runs in the host game's directory).
void CheckNews(const std::string& hostDirectory, door::SetupReport& report) {
  std::string name(kNewsFileName);
  std::string path = platform::MapDosPath(kNewsFileName);
  std::string hostTyped = hostDirectory + name;
  std::string hostPath = platform::MapDosPath(hostTyped);
  std::string hostShown = door::PathAsTyped(hostTyped);
  struct stat hostSt {};
  bool hostHas = ::stat(hostPath.c_str(), &hostSt) == 0 && S_ISREG(hostSt.st_mode);
  std::string link = "ln -s " + hostShown + " " + name;
  struct stat lst {};
  bool isLink = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  std::string leadsTo;
  if (isLink) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    leadsTo = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  if (!door::CheckReadWriteFile(
          path, name, isLink ? name + " (a link to " + leadsTo + ")" : name,
          "the church appends its news (confessions, thefts, the orc) to it, and a visit "
          "would stop with error 2 there; mend: " +
              (hostHas ? link + " (a link to the host game's news)"
                       : "link it to the host game's daily news file"),
          report)) {
    return;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  bool hostsOwn = hostHas && st.st_dev == hostSt.st_dev && st.st_ino == hostSt.st_ino;
  std::string what = isLink ? "a link to " + leadsTo : std::string("a file, not a link");
  if (hostsOwn) {
    report.Ok(name, what + (isLink ? ", the host game's news" : ": the host game's own news"));
  } else if (hostHas) {
    report.Warn(name, what + ", but not to the host game's " + hostShown +
                          ": the church's news go where the host game never shows them; mend: "
                          "ln -sf " +
                          hostShown + " " + name);
  } else {
    report.Warn(name, what + "; the host game's directory has no " + name +
                          " to compare it with (is this the file the host game reads?)");
  }
}

}  // namespace

void CheckChurchFiles(const std::string& hostDirectory, door::SetupReport& report) {
  std::string here = CurrentDirectory();
  CheckNumberFile(kLedgerFileName, kLedgerMaxBytes, "the visitor ledger, date stamp",
                  "entering the church", report);
  CheckNumberFile(kPotFileName, kPotMaxBytes, "the poor pot, gold",
                  "a new day's entrance or a gift", report);
  CheckNews(hostDirectory, report);

  // The lock file is made at the first visit; one that is there already
  // must open for reading and writing.
  std::string lockName(kLockFileName);
  std::string lockPath = platform::MapDosPath(kLockFileName);
  struct stat lst {};
  if (::lstat(lockPath.c_str(), &lst) == 0) {
    if (door::CheckReadWriteFile(lockPath, lockName, lockName,
                                 "entering the church would stop with error 5; mend: remove it",
                                 report)) {
      report.Ok(lockName, "there, and the door's user may open it");
    }
  }

  std::string why;
  if (door::ProbeDirectory(".", &why)) {
    report.Ok("directory", here + ": the door's user " + door::CheckingUser() +
                               " may create, replace and lock files here");
  } else {
    report.Fault("directory",
                 here + ": the door's user " + door::CheckingUser() + " " + why +
                     ": entering the church would stop with error 5 (" + lockName +
                     "); mend: let that user write the directory (chown it, or chmod g+w with "
                     "the user in its group)");
  }
}

door::SetupReport RunSetupCheck(const std::string& directory, const std::string& nodeText) {
  door::SetupReport report;
  door::HostCheck host;
  // As DoorStart builds it, but never cut short: a path too long is
  // reported, not shortened into another one.
  host.hostDirectory = directory;
  if (!directory.empty() && directory.back() != '\\' && directory.back() != ':') {
    host.hostDirectory += '\\';
  }
  host.nodeText = nodeText;
  door::CheckNodeText(host, report);
  door::CheckPlayerFile(host, report);
  door::CheckDropFile(host, report);
  door::CheckLineSettings(host, report);
  CheckChurchFiles(host.hostDirectory, report);
  return report;
}

}  // namespace church
