#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/exit_chain.h"

namespace platform {

const char* DosErrorText(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Path not found";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 6: return "Invalid file handle";
    case 12: return "Invalid file access code";
    case 100: return "Disk read error";
    case 101: return "Disk write error";
    case 102: return "File not assigned";
    case 103: return "File not open";
    case 104: return "File not open for input";
    case 105: return "File not open for output";
    case 106: return "Invalid numeric format";
    default: return "I/O error";
  }
}

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The name in dir that equals part without regard to case, or part itself.
std::string MatchName(const std::string& dir, const std::string& part) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return part;
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, part.c_str()) == 0) matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return part;
  // Several names differing only in case: take the first in byte order, so
  // the choice does not depend on the directory's order.
  std::string best = matches.front();
  for (const auto& m : matches) best = std::min(best, m);
  return best;
}

}  // namespace

std::string MapDosPath(std::string_view dosPath) {
  std::string p(dosPath);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
  }
  if (p.empty()) return p;

  std::string out;
  std::size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    bool last = j == p.size();
    if (!part.empty()) {
      std::string candidate = out + part;
      if (part != "." && part != ".." && !Exists(candidate)) {
        candidate = out + MatchName(out.empty() ? "." : out, part);
      }
      out = candidate;
      if (!last) out += '/';
    } else if (!last && !out.empty() && out.back() != '/') {
      out += '/';
    }
    i = j + 1;
  }
  return out;
}

int DosErrorFromErrno(int err, const std::string& posixPath) {
  switch (err) {
    case ENOENT: {
      std::string dir = ".";
      auto slash = posixPath.rfind('/');
      if (slash != std::string::npos) dir = slash == 0 ? "/" : posixPath.substr(0, slash);
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kPathNotFound;
      return kFileNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kAccessDenied;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EBADF: return kInvalidHandle;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return kDiskWriteError;
    default: return kDiskReadError;
  }
}

namespace {

// The one refusal kept: its file and why.
std::string refusedPath;
std::string refusedWhy;

}  // namespace

void NoteFileRefusal(const std::string& posixPath, std::string why) {
  refusedPath = posixPath;
  refusedWhy = std::move(why);
}

void ForgetFileRefusal() {
  refusedPath.clear();
  refusedWhy.clear();
}

std::string TakeFileRefusal(const std::string& posixPath) {
  if (refusedWhy.empty() || refusedPath != posixPath) return {};
  std::string why = std::move(refusedWhy);
  ForgetFileRefusal();
  return why;
}

void IoError(int code, std::string_view dosPath) {
  IoError(code, dosPath, {});
}

void IoError(int code, std::string_view dosPath, std::string_view why) {
  RunError(code, IoErrorReport(code, dosPath, why));
}

std::string IoErrorReport(int code, std::string_view dosPath, std::string_view why) {
  std::string report = "Runtime error " + std::to_string(code) + ": " + DosErrorText(code);
  if (!dosPath.empty()) report += " (" + std::string(dosPath) + ")";
  std::string noted = dosPath.empty() ? std::string() : TakeFileRefusal(MapDosPath(dosPath));
  if (!why.empty()) noted = std::string(why);
  if (!noted.empty()) report += ": " + noted;
  return report;
}

bool LinkOwnerTrusted(unsigned uid) {
  return uid == static_cast<unsigned>(::geteuid()) || uid == 0;
}

namespace {

bool OpensForWriting(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

// What a file that is not a regular one is, for the report.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

int RefuseSpecial(const std::string& path, mode_t mode) {
  std::string kind = KindOf(mode);
  NoteFileRefusal(path, kind == "not a regular file" ? kind : "not a regular file but " + kind);
  return kAccessDenied;
}

int RefuseLink(const std::string& path, const struct stat& link) {
  NoteFileRefusal(path, "a symbolic link owned by another user (uid " +
                            std::to_string(link.st_uid) + "), not followed");
  return kAccessDenied;
}

}  // namespace

int OpenRegularFile(const std::string& posixPath, int flags, unsigned mode, int* fd) {
  *fd = -1;
  const bool writing = OpensForWriting(flags);
  // Looked at before it is opened, so that opening it has no effect on a
  // device (a tape rewinding, a modem's line raised); looked at again once
  // open, for what may have been put in its place meanwhile.
  struct stat st {};
  if (::stat(posixPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return kAccessDenied;
    return RefuseSpecial(posixPath, st.st_mode);
  }
  int open = flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (writing) open |= O_NOFOLLOW;
  int got;
  do {
    got = ::open(posixPath.c_str(), open, static_cast<mode_t>(mode));
  } while (got < 0 && errno == EINTR);
  if (got < 0 && writing && errno == ELOOP) {
    struct stat link {};
    if (::lstat(posixPath.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      return DosErrorFromErrno(ELOOP, posixPath);
    }
    if (!LinkOwnerTrusted(link.st_uid)) return RefuseLink(posixPath, link);
    do {
      got = ::open(posixPath.c_str(), open & ~O_NOFOLLOW, static_cast<mode_t>(mode));
    } while (got < 0 && errno == EINTR);
  }
  if (got < 0) {
    int err = errno;
    // A FIFO with no reader refuses a writer that will not wait.
    if (::stat(posixPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return RefuseSpecial(posixPath, st.st_mode);
    }
    return DosErrorFromErrno(err, posixPath);
  }
  if (::fstat(got, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(got);
    if (S_ISDIR(st.st_mode)) return kAccessDenied;
    return RefuseSpecial(posixPath, st.st_mode);
  }
  int fl = ::fcntl(got, F_GETFL);
  if (fl >= 0) (void)::fcntl(got, F_SETFL, fl & ~O_NONBLOCK);
  *fd = got;
  return kDosOk;
}

int ReplacementTarget(const std::string& posixPath, std::string* target, bool* exists,
                      struct stat* st) {
  *target = posixPath;
  *exists = ::lstat(posixPath.c_str(), st) == 0;
  if (*exists && S_ISLNK(st->st_mode)) {
    if (!LinkOwnerTrusted(st->st_uid)) return RefuseLink(posixPath, *st);
    // The file the link names is the one replaced, not the link.
    if (char* real = ::realpath(posixPath.c_str(), nullptr)) {
      *target = real;
      std::free(real);
    }
    *exists = ::stat(target->c_str(), st) == 0;
  }
  if (*exists && !S_ISREG(st->st_mode)) {
    if (S_ISDIR(st->st_mode)) return kAccessDenied;
    return RefuseSpecial(*target, st->st_mode);
  }
  return kDosOk;
}

DosFile::~DosFile() {
  if (fd_ >= 0) ::close(fd_);
}

int DosFile::Open(std::string_view dosPath, Mode mode) {
  if (fd_ >= 0) Close();
  ForgetFileRefusal();
  path_ = MapDosPath(dosPath);
  int flags = 0;
  switch (mode) {
    case Mode::kRead: flags = O_RDONLY; break;
    case Mode::kReadWrite: flags = O_RDWR; break;
    case Mode::kCreate: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::kAppend: flags = O_WRONLY | O_APPEND; break;
  }
  if (path_.empty()) return kPathNotFound;
  return OpenRegularFile(path_, flags, 0666, &fd_);
}

int DosFile::Read(void* buffer, std::size_t n, std::size_t* got) {
  *got = 0;
  if (fd_ < 0) return kFileNotOpen;
  auto* p = static_cast<char*>(buffer);
  while (*got < n) {
    ssize_t r = ::read(fd_, p + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == EISDIR ? kAccessDenied : kDiskReadError;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return kDosOk;
}

int DosFile::ReadExact(void* buffer, std::size_t n) {
  std::size_t got = 0;
  int err = Read(buffer, n, &got);
  if (err != kDosOk) return err;
  return got == n ? kDosOk : kDiskReadError;
}

int DosFile::Write(const void* buffer, std::size_t n) {
  if (fd_ < 0) return kFileNotOpen;
  const auto* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EBADF ? kAccessDenied : kDiskWriteError;
    }
    if (w == 0) return kDiskWriteError;
    done += static_cast<std::size_t>(w);
  }
  return kDosOk;
}

int DosFile::Seek(std::int64_t offset) {
  if (fd_ < 0) return kFileNotOpen;
  if (::lseek(fd_, offset, SEEK_SET) < 0) return kDiskReadError;
  return kDosOk;
}

int DosFile::Size(std::int64_t* size) {
  *size = 0;
  if (fd_ < 0) return kFileNotOpen;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return kDiskReadError;
  *size = st.st_size;
  return kDosOk;
}

int DosFile::Sync() {
  if (fd_ < 0) return kFileNotOpen;
  if (::fsync(fd_) != 0 && errno != EINVAL) return kDiskWriteError;
  return kDosOk;
}

int DosFile::Close() {
  if (fd_ < 0) return kFileNotOpen;
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0 && errno != EINTR) return kDiskWriteError;
  return kDosOk;
}

int ReadWholeFile(std::string_view dosPath, std::string* contents, std::size_t maxBytes) {
  contents->clear();
  DosFile f;
  if (int err = f.Open(dosPath, DosFile::Mode::kRead)) return err;
  auto tooLarge = [&] {
    contents->clear();
    NoteFileRefusal(f.path(), "larger than " + std::to_string(maxBytes) + " bytes");
    return kDiskReadError;
  };
  std::int64_t size = 0;
  if (f.Size(&size) == kDosOk && size > static_cast<std::int64_t>(maxBytes)) return tooLarge();
  // The size is checked as the bytes come too: the file may be growing.
  char buf[4096];
  for (;;) {
    std::size_t got = 0;
    if (int err = f.Read(buf, sizeof buf, &got)) return err;
    if (got == 0) break;
    if (contents->size() + got > maxBytes) return tooLarge();
    contents->append(buf, got);
  }
  return f.Close();
}

namespace {

// A failed write-side call: errno as a DOS number, where a reading failure
// would be reported as a failed write.
int WriteErrorFromErrno(int err, const std::string& posixPath) {
  int code = DosErrorFromErrno(err, posixPath);
  return code == kDiskReadError ? kDiskWriteError : code;
}

// Writes all of contents to fd and flushes it to the disk.
int WriteAllAndSync(int fd, std::string_view contents, const std::string& posixPath) {
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t w = ::write(fd, contents.data() + done, contents.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return WriteErrorFromErrno(errno, posixPath);
    if (w == 0) return kDiskWriteError;
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return kDiskWriteError;
  return kDosOk;
}

// The plain way, for a directory where no new file may be made but the file
// itself may be written: truncate and write in place.
int RewriteInPlace(const std::string& target, std::string_view contents) {
  int fd = -1;
  if (int err = OpenRegularFile(target, O_WRONLY | O_TRUNC, 0, &fd)) {
    return err == kDiskReadError ? kDiskWriteError : err;
  }
  int err = WriteAllAndSync(fd, contents, target);
  if (::close(fd) != 0 && errno != EINTR && err == kDosOk) err = kDiskWriteError;
  return err;
}

}  // namespace

int ReplaceWholeFile(std::string_view dosPath, std::string_view contents) {
  ForgetFileRefusal();
  std::string named = MapDosPath(dosPath);
  if (named.empty()) return kPathNotFound;

  // A link the door may write through names the file replaced; any other
  // link, and anything but a regular file, is refused.
  std::string target;
  bool exists = false;
  struct stat st {};
  if (int err = ReplacementTarget(named, &target, &exists, &st)) return err;
  // Refused where truncating the file would be refused.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return kAccessDenied;
  }

  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return kAccessDenied;

  // A hidden name of our own beside the file; a stale one left by a stopped
  // program is never reused, the counter moves on past it.
  static unsigned serial = 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
           "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES && exists) return RewriteInPlace(target, contents);
    if (fd < 0 && errno != EEXIST) return WriteErrorFromErrno(errno, temp);
  }
  if (fd < 0) return kAccessDenied;

  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  int err = WriteAllAndSync(fd, contents, temp);
  if (::close(fd) != 0 && errno != EINTR && err == kDosOk) err = kDiskWriteError;
  if (err == kDosOk && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = WriteErrorFromErrno(errno, target);
  }
  if (err != kDosOk) {
    ::unlink(temp.c_str());
    return err;
  }

  // Makes the rename itself durable; the new file is in place already, so a
  // directory that cannot be synced is not an error.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return kDosOk;
}

int DeleteDosFile(std::string_view dosPath) {
  std::string p = MapDosPath(dosPath);
  if (::unlink(p.c_str()) != 0) return DosErrorFromErrno(errno, p);
  return kDosOk;
}

}  // namespace platform
