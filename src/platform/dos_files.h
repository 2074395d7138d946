// Files the way DOS programs see them: DOS path text, names matched without
// regard to case, and DOS error numbers for every failure, with the
// runtime's I/O error report that stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace platform {

// The error numbers of DOS and the runtime.
enum DosError : int {
  kDosOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kDiskReadError = 100,   // read past the end, or a short read
  kDiskWriteError = 101,  // short write: disk full or a size limit
  kFileNotOpen = 103,
  kInvalidNumber = 106,
};

// The runtime's wording of an error number.
const char* DosErrorText(int code);

// Turns DOS path text into a path for this system: backslashes become
// slashes and a leading drive letter with its colon is dropped. Each part
// that does not exist under its exact name is matched against the names in
// its directory without regard to case, as DOS would; a part that matches
// nothing keeps the name as given, so new files are created as named.
std::string MapDosPath(std::string_view dosPath);

// The DOS error number for a failed system call's errno, for the given path.
int DosErrorFromErrno(int err, const std::string& posixPath);

// Stops the program with the runtime's I/O error report for that file. A
// refusal noted for the file (below) follows the report after a colon, as
// does why, when given.
[[noreturn]] void IoError(int code, std::string_view dosPath);
[[noreturn]] void IoError(int code, std::string_view dosPath, std::string_view why);
// The text of that report ("Runtime error 101: Disk write error (NAME)"
// and the refusal or why), for a failure that is reported without
// stopping as a runtime error; the refusal noted for the file is taken.
std::string IoErrorReport(int code, std::string_view dosPath, std::string_view why = {});

// Why the last file operation refused a file beyond its DOS number (a link
// not followed, a file that is not a regular one, a file too large), kept
// for the report of the stop that may follow. Each operation below begins
// by forgetting the last one.
void NoteFileRefusal(const std::string& posixPath, std::string why);
void ForgetFileRefusal();
// The refusal noted for that path, taken (forgotten); empty when none.
std::string TakeFileRefusal(const std::string& posixPath);

// Whether the door writes through a symbolic link with this owner: only one
// of its own user's or of root's (a sysop's on purpose), never one another
// user planted to turn the door's writes onto a file of that user's choice.
bool LinkOwnerTrusted(unsigned uid);

// Opens a file of this system (a POSIX path) as the door opens every file
// it uses. A FIFO, a device or a socket in the file's place is refused with
// 5 (and never waited on: the open does not block), as is a directory; one
// opened for writing (any of O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND in
// flags) is not reached through a symbolic link unless LinkOwnerTrusted
// says so, and is refused with 5 otherwise. The descriptor is blocking, with
// O_CLOEXEC. Returns a DOS error number; *fd is the descriptor on success.
int OpenRegularFile(const std::string& posixPath, int flags, unsigned mode, int* fd);

// For a file about to be replaced by a new one renamed over its name: the
// path the new file must take. A symbolic link the door may write through
// (LinkOwnerTrusted) gives the file it names, one it may not is refused
// with 5 (noted). *exists tells whether a file is there, *st is its status.
// Something that is neither a regular file nor missing is refused with 5.
int ReplacementTarget(const std::string& posixPath, std::string* target, bool* exists,
                      struct stat* st);

// One open file. Every operation returns a DOS error number, 0 on success.
class DosFile {
 public:
  enum class Mode {
    kRead,       // existing file, read only
    kReadWrite,  // existing file, read and write
    kCreate,     // create, or truncate an existing file; write only
    kAppend,     // existing file, writes go to its end
  };

  DosFile() = default;
  DosFile(const DosFile&) = delete;
  DosFile& operator=(const DosFile&) = delete;
  ~DosFile();

  // Opens through OpenRegularFile: only a regular file, and for the modes
  // that write, no link another user planted.
  int Open(std::string_view dosPath, Mode mode);
  bool isOpen() const { return fd_ >= 0; }
  // Reads up to n bytes; *got tells how many came.
  int Read(void* buffer, std::size_t n, std::size_t* got);
  // Reads exactly n bytes or fails with 100.
  int ReadExact(void* buffer, std::size_t n);
  // Writes all n bytes or fails with 101.
  int Write(const void* buffer, std::size_t n);
  int Write(std::string_view text) { return Write(text.data(), text.size()); }
  int Seek(std::int64_t offset);
  // The file's size in bytes.
  int Size(std::int64_t* size);
  // Writes buffered data through to the disk.
  int Sync();
  int Close();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole existing file of at most maxBytes bytes; a larger one is
// refused with 100 (noted, with the bound) and nothing of it is kept.
// Returns a DOS error number.
int ReadWholeFile(std::string_view dosPath, std::string* contents, std::size_t maxBytes);
// Replaces a file's contents as one step: the text is written to a new file
// in the same directory, flushed to the disk and renamed over the old one,
// so a stop in the middle leaves either the old file or the new one, never a
// part. An existing file keeps the name it was found under (a case-blind
// match) and its permission bits; one that cannot be written gives 5, as
// truncating it would. In a directory where no new file may be made, an
// existing file is truncated and written in place instead. Returns a DOS
// error number.
int ReplaceWholeFile(std::string_view dosPath, std::string_view contents);
// Deletes a file. Returns a DOS error number.
int DeleteDosFile(std::string_view dosPath);

}  // namespace platform
