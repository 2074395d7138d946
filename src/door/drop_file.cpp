#include "door/drop_file.h"

#include "door/door_state.h"
#include "door/local_screen.h"
#include "door/number_conversion.h"
#include "platform/dos_files.h"
#include "platform/exit_chain.h"
#include "platform/wait.h"

namespace door {

namespace {
bool keepUnreadDropFile = false;
}  // namespace

DropInfo dropInfo;

void ResetDropInfo() {
  dropInfo = DropInfo{};
  keepUnreadDropFile = false;
}

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = 0x1A;

constexpr std::string_view kRipOn = "RIP YES", kRipOff = "RIP NO";
constexpr std::string_view kFairyOn = "FAIRY YES", kFairyOff = "FAIRY NO";
constexpr std::string_view kFossilOn = "FOSSIL", kFossilOff = "INTERNAL";
constexpr std::string_view kCleanOn = "CLEAN MODE ON", kCleanOff = "CLEAN MODE OFF";

// A number line: the conversion's value, or 0 for a text that is not one.
std::int32_t NumberOf(const platform::String255& line) {
  std::int32_t value = 0;
  ParseInteger(line, value);
  return value;
}

}  // namespace

bool DropFileReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (done_) break;
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == kLf) continue;
    }
    if (c == kCtrlZ) {
      done_ = true;
    } else if (c == kCr) {
      skipLineFeed_ = true;
      if (++line_ == kDropFileLines) done_ = true;
    } else {
      // Past 255 characters the short string drops the byte: the rest of an
      // over-long line is skipped up to its CR.
      lines_[line_] += c;
    }
  }
  return done_;
}

DropInfo DropInfoFromLines(const std::array<platform::String255, kDropFileLines>& lines) {
  DropInfo info;
  // The number fields keep the low bits of the 32-bit value, unchecked.
  info.recordNumber = static_cast<std::uint16_t>(NumberOf(lines[0]));
  info.graphicsMode = static_cast<std::uint8_t>(NumberOf(lines[1]));
  info.ripEnabled = lines[2] == kRipOn;
  info.fairyEnabled = lines[3] == kFairyOn;
  info.minutesLeft = NumberOf(lines[4]);
  info.displayName = lines[5];
  info.firstName = lines[6];
  info.lastName = lines[7];
  info.commPort = static_cast<std::uint8_t>(NumberOf(lines[8]));
  info.baudRate = NumberOf(lines[9]);
  info.reservedNumber = NumberOf(lines[10]);
  info.useFossil = lines[11] == kFossilOn;
  info.hostStatus = lines[12];
  info.cleanMode = lines[13] == kCleanOn;
  return info;
}

DropInfo ParseDropFile(std::string_view bytes) {
  DropFileReader reader;
  reader.Feed(bytes);
  return DropInfoFromLines(reader.lines());
}

std::string FormatDropFile(const DropInfo& info) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line(std::to_string(info.recordNumber));
  line(std::to_string(info.graphicsMode));
  line(info.ripEnabled ? kRipOn : kRipOff);
  line(info.fairyEnabled ? kFairyOn : kFairyOff);
  line(std::to_string(info.minutesLeft));
  line(info.displayName);
  line(info.firstName);
  line(info.lastName);
  line(std::to_string(info.commPort));
  line(std::to_string(info.baudRate));
  line(std::to_string(info.reservedNumber));
  line(info.useFossil ? kFossilOn : kFossilOff);
  line(info.hostStatus);
  line(info.cleanMode ? kCleanOn : kCleanOff);
  return out;
}

void ReadDropFile() {
  // The file is read only as far as the lines go, and never past
  // kDropFileMaxBytes, so a huge or endless file costs neither memory nor
  // time. The first failure of open, read and close counts.
  platform::DosFile file;
  int error = file.Open(doorState.infoPath, platform::DosFile::Mode::kRead);
  DropFileReader reader;
  if (error == platform::kDosOk) {
    char buffer[512];
    std::size_t total = 0;
    while (!reader.done()) {
      std::size_t got = 0;
      error = file.Read(buffer, sizeof buffer, &got);
      if (error != platform::kDosOk || got == 0) break;
      total += got;
      if (total > kDropFileMaxBytes) {
        platform::NoteFileRefusal(file.path(), "its " + std::to_string(kDropFileLines) +
                                                   " lines do not end within " +
                                                   std::to_string(kDropFileMaxBytes) + " bytes");
        error = platform::kDiskReadError;
        break;
      }
      reader.Feed(std::string_view(buffer, got));
    }
    int closeError = file.Close();
    if (error == platform::kDosOk) error = closeError;
  }
  // Something that is not a drop file at all (a FIFO, a device, no end to
  // its lines) stops with the error and a report that names it.
  std::string why = platform::TakeFileRefusal(platform::MapDosPath(doorState.infoPath.view()));
  if (!why.empty()) {
    keepUnreadDropFile = true;
    platform::IoError(error, doorState.infoPath.view(), why);
  }
  if (error != platform::kDosOk) {
    // A drop file that is there but cannot be read still belongs to the
    // host game: the shut-down must not write the initial values over it.
    keepUnreadDropFile = error != platform::kFileNotFound && error != platform::kPathNotFound;
    DropFileMissing();
  }
  dropInfo = DropInfoFromLines(reader.lines());
}

void WriteDropFile() {
  if (keepUnreadDropFile) return;
  if (int error = platform::ReplaceWholeFile(doorState.infoPath, FormatDropFile(dropInfo))) {
    DropFileNotWritten(error);
  }
}

void DropFileNotWritten(int error) {
  // The file was there: the sysop learns which one failed and how, in the
  // runtime's report as for every other file the door cannot write, on the
  // local screen for the pause and with the run's error reports at the end.
  std::string report = platform::IoErrorReport(error, doorState.infoPath.view());
  LocalWriteLn(report);
  platform::AddErrorReport(report);
  platform::Delay(1500);
  platform::Halt(0);
}

void DropFileMissing() {
  LocalWriteLn("The INFO.* file was ** NOT ** found!!!");
  platform::Delay(1500);
  platform::Halt(0);
}

}  // namespace door
