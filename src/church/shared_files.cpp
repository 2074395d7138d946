#include "church/shared_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/dos_files.h"

namespace church {

namespace {

int lockFd = -1;
int lockDepth = 0;
pid_t lockOwner = 0;

// fcntl locks vanish in a forked child, and with them the meaning of the
// parent's count.
void ForgetInheritedLock() {
  if (lockOwner != 0 && lockOwner != ::getpid()) {
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    lockDepth = 0;
    lockOwner = 0;
  }
}

int SetLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  int r;
  do {
    r = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return platform::kDiskWriteError;
    }
    if (w == 0) return platform::kDiskWriteError;
    done += static_cast<std::size_t>(w);
  }
  return platform::kDosOk;
}

// Makes a rename durable: the directory entry itself is flushed. Some file
// systems refuse fsync on a directory; the rename has happened regardless.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

SharedFilesLock::SharedFilesLock() {
  ForgetInheritedLock();
  if (lockDepth > 0) {
    ++lockDepth;
    return;
  }
  std::string path = platform::MapDosPath(kLockFileName);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::IoError(platform::DosErrorFromErrno(errno, path), kLockFileName);
  if (SetLock(fd, F_WRLCK, true) != 0) {
    int err = errno;
    ::close(fd);
    platform::IoError(platform::DosErrorFromErrno(err, path), kLockFileName);
  }
  lockFd = fd;
  lockDepth = 1;
  lockOwner = ::getpid();
}

SharedFilesLock::~SharedFilesLock() {
  ForgetInheritedLock();
  if (lockDepth == 0) return;
  if (--lockDepth > 0) return;
  (void)SetLock(lockFd, F_UNLCK, false);
  // Closing would drop the lock anyway; the explicit unlock just says so.
  ::close(lockFd);
  lockFd = -1;
  lockOwner = 0;
}

bool SharedFilesLock::Held() {
  ForgetInheritedLock();
  return lockDepth > 0;
}

int ReplaceFileContents(std::string_view dosName, std::string_view contents) {
  std::string target = platform::MapDosPath(dosName);
  if (target.empty()) return platform::kPathNotFound;

  // A link is followed, so the file it names is replaced, not the link.
  struct stat old {};
  bool exists = ::lstat(target.c_str(), &old) == 0;
  if (exists && S_ISLNK(old.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
    exists = ::stat(target.c_str(), &old) == 0;
  }
  if (exists && !S_ISREG(old.st_mode)) return platform::kAccessDenied;

  std::string dir = DirectoryOf(target);
  std::string temp = dir + "/." + BaseOf(target) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return platform::DosErrorFromErrno(errno, temp);

  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return code;
  };

  // mkostemp makes the file private; the new file gets the old one's mode,
  // or the mode a plain create would have given.
  mode_t mode;
  if (exists) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return fail(platform::DosErrorFromErrno(errno, temp));
  if (exists) (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may give files away

  if (int err = WriteAll(fd, contents)) return fail(err);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(platform::kDiskWriteError);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(platform::kDiskWriteError);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(platform::DosErrorFromErrno(errno, target));
  }
  SyncDirectory(dir);
  return platform::kDosOk;
}

namespace {

constexpr char kEndOfFileMark = 0x1A;

// Where a run of DOS end-of-file marks that ends the file begins, or -1
// when the file does not end in one (or cannot be read).
off_t TrailingMarksStart(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  off_t start = st.st_size;
  char block[512];
  while (start > 0) {
    off_t from = std::max<off_t>(0, start - static_cast<off_t>(sizeof block));
    ssize_t n = ::pread(fd, block, static_cast<std::size_t>(start - from), from);
    if (n != start - from) return -1;
    off_t i = n;
    while (i > 0 && block[i - 1] == kEndOfFileMark) --i;
    if (i > 0) return from + i < st.st_size ? from + i : -1;
    start = from;
  }
  return st.st_size > 0 ? 0 : -1;
}

// The entry goes where the marks stand, as a DOS text-file append puts it,
// and the marks are gone; every byte before them stays. Runs under the
// shared lock, so two nodes never write over the same mark. A write cut
// short puts the file back as it was, marks included.
int ReplaceTrailingMarks(int fd, off_t marks, std::string_view contents, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::DosErrorFromErrno(errno, path);
  const off_t size = st.st_size;
  std::size_t done = 0;
  int code = platform::kDosOk;
  while (done < contents.size()) {
    ssize_t w = ::pwrite(fd, contents.data() + done, contents.size() - done,
                         marks + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      code = w < 0 ? platform::DosErrorFromErrno(errno, path) : platform::kDiskWriteError;
      if (code == platform::kDiskReadError) code = platform::kDiskWriteError;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  off_t end = marks + static_cast<off_t>(contents.size());
  if (code == platform::kDosOk && end < size && ::ftruncate(fd, end) != 0) {
    code = platform::kDiskWriteError;
  }
  if (code != platform::kDosOk) {
    (void)::ftruncate(fd, size);
    std::string again(static_cast<std::size_t>(size - marks), kEndOfFileMark);
    (void)::pwrite(fd, again.data(), again.size(), marks);
  }
  return code;
}

}  // namespace

int AppendToFile(std::string_view dosName, std::string_view contents) {
  {
    platform::DosFile probe;
    if (int err = probe.Open(dosName, platform::DosFile::Mode::kRead)) return err;
    // A file that ends in the DOS end-of-file mark (written by a DOS editor
    // or the host game) has its entries read only up to the mark: the
    // entry must take the mark's place, not go after it.
    if (TrailingMarksStart(probe.fd()) >= 0) {
      probe.Close();
      SharedFilesLock lock;
      platform::DosFile f;
      if (int err = f.Open(dosName, platform::DosFile::Mode::kReadWrite)) return err;
      off_t marks = TrailingMarksStart(f.fd());  // again, now that no node can change it
      if (marks >= 0) {
        if (int err = ReplaceTrailingMarks(f.fd(), marks, contents, f.path())) return err;
        return f.Close();
      }
    } else if (int err = probe.Close()) {
      return err;
    }
  }
  platform::DosFile f;
  if (int err = f.Open(dosName, platform::DosFile::Mode::kAppend)) return err;
  // One write call: with O_APPEND the kernel puts the whole entry at the
  // end in one piece. A short append (disk full) goes on with the rest,
  // still at the end.
  std::size_t done = 0;
  off_t start = -1;  // where the entry's first piece went
  int code = platform::kDosOk;
  while (done < contents.size()) {
    ssize_t w = ::write(f.fd(), contents.data() + done, contents.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      code = w < 0 ? platform::DosErrorFromErrno(errno, f.path()) : platform::kDiskWriteError;
      if (code == platform::kDiskReadError) code = platform::kDiskWriteError;
      break;
    }
    if (start < 0) start = ::lseek(f.fd(), 0, SEEK_CUR) - w;
    done += static_cast<std::size_t>(w);
  }
  if (code != platform::kDosOk) {
    // Part of the entry went in: the file is cut back to where it began, so
    // no reader finds half an entry (a cut name in the ledger, half a news
    // line). Only while the pieces are the file's last bytes, one after the
    // other: an entry another writer appended meanwhile is never cut.
    off_t end = ::lseek(f.fd(), 0, SEEK_CUR);
    struct stat st {};
    if (done > 0 && start >= 0 && end == start + static_cast<off_t>(done) &&
        ::fstat(f.fd(), &st) == 0 && st.st_size == end) {
      (void)::ftruncate(f.fd(), start);
    }
    return code;
  }
  return f.Close();
}

}  // namespace church
