#include "church/shared_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "church/church_files.h"
#include "church/gold_moves.h"
#include "door/door_state.h"
#include "door/input.h"
#include "platform/clock.h"
#include "platform/dos_files.h"

namespace church {

namespace {

int lockFd = -1;
int lockDepth = 0;
pid_t lockOwner = 0;
// The process whose leftovers were looked for: once a run is enough.
pid_t tidiedBy = 0;

// The waits between tries grow from 1 ms to this.
constexpr int kLongestPauseMs = 50;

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

int SetLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  int r;
  do {
    r = ::fcntl(fd, F_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

void ReleaseLock() {
  (void)SetLock(lockFd, F_UNLCK);
  // Closing would drop the lock anyway; the explicit unlock just says so.
  ::close(lockFd);
  lockFd = -1;
  lockDepth = 0;
  lockOwner = 0;
}

// The process holding a lock that stands in the way, where the system says.
long LockHolder(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

// Opens the lock file, made with the church's mode when missing. One that
// is not the church's own is refused: the step that wanted the lock is
// dropped, as when another node holds it too long.
int OpenLockFile() {
  int fd = -1;
  std::string refusal;
  int err = OpenWorkingFile(kLockFileName, WorkingFile::kLock, O_RDWR | O_CREAT, &fd, &refusal);
  if (!refusal.empty()) throw SharedFilesBusy{0, 0, refusal};
  if (err != platform::kDosOk) platform::IoError(err, kLockFileName);
  return fd;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string WorkingFileRefusal(std::string_view name, std::string_view what,
                               const struct stat& st) {
  return std::string(name) + " refused: " + std::string(what) + " (uid " +
         std::to_string(st.st_uid) + ", mode " + ModeText(st.st_mode) + ")";
}

const char* NotRegularKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// True for a name CreatePrivateFile made from "." + base + ".XXXXXX".
bool IsTemporaryOf(const char* name, std::string_view base) {
  std::string_view n(name);
  if (n.size() != base.size() + 8 || n[0] != '.' || n[base.size() + 1] != '.') return false;
  if (::strncasecmp(n.data() + 1, base.data(), base.size()) != 0) return false;
  for (char c : n.substr(base.size() + 2)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The process id in a drop file's temporary name ".INFO.<node>.<pid>.<n>.tmp",
// or 0 for any other name.
long DropFileWriter(const char* name) {
  std::string_view n(name);
  constexpr std::string_view kSuffix = ".tmp";
  if (n.size() < 12 || ::strncasecmp(n.data(), ".INFO.", 6) != 0 || !n.ends_with(kSuffix)) {
    return 0;
  }
  n.remove_suffix(kSuffix.size());
  // .INFO.<node>.<pid>.<serial>: the pid is the second number from the end.
  std::size_t last = n.rfind('.');
  if (last == std::string_view::npos || last < 6) return 0;
  std::size_t before = n.rfind('.', last - 1);
  if (before == std::string_view::npos || before < 6) return 0;
  std::string_view pid = n.substr(before + 1, last - before - 1);
  if (pid.empty() || pid.size() > 9) return 0;
  long value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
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

int LockTimeoutMs() {
  const char* text = std::getenv("MCHURCH_LOCK_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kDefaultLockTimeoutMs;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kDefaultLockTimeoutMs;
    value = value * 10 + (*c - '0');
    if (value > 86400000) return kDefaultLockTimeoutMs;  // more than a day is a typing error
  }
  return static_cast<int>(value);
}

unsigned ChurchFileMode() {
  struct stat st {};
  for (std::string_view name : {kPotFileName, kLedgerFileName}) {
    std::string path = platform::MapDosPath(name);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0660;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0660 & ~mask;
}

int OpenWorkingFile(std::string_view dosName, WorkingFile kind, int flags, int* fd,
                    std::string* refusal) {
  *fd = -1;
  refusal->clear();
  std::string path = platform::MapDosPath(dosName);
  if (path.empty()) return platform::kPathNotFound;
  const bool create = (flags & O_CREAT) != 0;
  const int open =
      (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  auto refuse = [&](std::string_view what, const struct stat& st) {
    *refusal = WorkingFileRefusal(dosName, what, st);
    return platform::kAccessDenied;
  };
  struct stat st {};
  int got = -1;
  for (int tries = 0;; ++tries) {
    bool made = false;
    if (::lstat(path.c_str(), &st) == 0) {
      // Never opened unless it is a regular file: opening a device may act
      // on it, and a link is not the church's file whoever made it.
      if (!S_ISREG(st.st_mode)) return refuse(NotRegularKind(st.st_mode), st);
      got = ::open(path.c_str(), open);
    } else if (errno == ENOENT && create) {
      got = ::open(path.c_str(), open | O_CREAT | O_EXCL, static_cast<mode_t>(ChurchFileMode()));
      made = got >= 0;
    } else {
      return platform::DosErrorFromErrno(errno, path);
    }
    if (got >= 0) {
      // Made here: it gets the church's mode exactly, whatever the umask.
      if (made) (void)::fchmod(got, ChurchFileMode());
      break;
    }
    int err = errno;
    // Something else took the name between the look and the open (made,
    // removed, or put in its place): looked at again, a few times.
    bool replaced = err == EEXIST || err == ENOENT || err == ELOOP || err == ENXIO || err == EISDIR;
    if (err == EINTR || (replaced && tries < 3)) continue;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return refuse(NotRegularKind(st.st_mode), st);
    }
    return platform::DosErrorFromErrno(err, path);
  }

  auto refuseOpen = [&](std::string_view what) {
    ::close(got);
    return refuse(what, st);
  };
  if (::fstat(got, &st) != 0) {
    int err = errno;
    ::close(got);
    return platform::DosErrorFromErrno(err, path);
  }
  if (!S_ISREG(st.st_mode)) return refuseOpen(NotRegularKind(st.st_mode));
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return refuseOpen("owned by another user");
  const mode_t allowed = static_cast<mode_t>(ChurchFileMode()) & 0077;
  mode_t beyond = st.st_mode & 0077 & ~allowed;
  if (kind == WorkingFile::kJournal) beyond &= 0022;
  if (beyond != 0) {
    const bool closed = kind == WorkingFile::kLock && st.st_uid == self &&
                        ::fchmod(got, (st.st_mode & 0700) | (st.st_mode & allowed)) == 0;
    if (!closed) {
      return refuseOpen(kind == WorkingFile::kJournal ? "writable by other users"
                                                      : "open to other users");
    }
  }
  int fl = ::fcntl(got, F_GETFL);
  if (fl >= 0) (void)::fcntl(got, F_SETFL, fl & ~O_NONBLOCK);
  *fd = got;
  return platform::kDosOk;
}

SharedFilesLock::SharedFilesLock() {
  ForgetInheritedLock();
  if (lockDepth > 0) {
    ++lockDepth;
    return;
  }
  int fd = OpenLockFile();
  // Tries without blocking, and between tries waits as the door waits for a
  // key, so that nothing another process does (a node stopped while it holds
  // the lock, a read lock taken by hand) can freeze this one.
  platform::Clock& clock = platform::GetClock();
  const int bound = LockTimeoutMs();
  const std::int64_t start = clock.MonotonicMs();
  int pause = 1;
  for (;;) {
    if (SetLock(fd, F_WRLCK) == 0) break;
    int err = errno;
    if (err != EACCES && err != EAGAIN) {
      ::close(fd);
      platform::IoError(platform::DosErrorFromErrno(err, platform::MapDosPath(kLockFileName)),
                        kLockFileName);
    }
    std::int64_t waited = clock.MonotonicMs() - start;
    if (waited >= bound) {
      long holder = LockHolder(fd);
      ::close(fd);
      throw SharedFilesBusy{static_cast<int>(waited), holder};
    }
    try {
      door::DoorWaitAside(static_cast<int>(std::min<std::int64_t>(pause, bound - waited)));
    } catch (...) {
      ::close(fd);  // the visit ends while it waits (carrier lost, the sysop's F10)
      throw;
    }
    pause = std::min(pause * 2, kLongestPauseMs);
  }
  lockFd = fd;
  lockDepth = 1;
  lockOwner = ::getpid();
  try {
    // Before anything else: a move of gold a killed door left half done is
    // finished, and what its rewrites left is taken away.
    FinishCutMove();
    if (tidiedBy != lockOwner) {
      tidiedBy = lockOwner;
      RemoveLeftTemporaries(door::doorState.hostDirectory.str());
    }
  } catch (...) {
    ReleaseLock();
    throw;
  }
}

SharedFilesLock::~SharedFilesLock() {
  ForgetInheritedLock();
  if (lockDepth == 0) return;
  if (--lockDepth > 0) return;
  ReleaseLock();
}

bool SharedFilesLock::Held() {
  ForgetInheritedLock();
  return lockDepth > 0;
}

void SyncDirectoryOf(const std::string& posixPath) {
  SyncDirectory(DirectoryOf(posixPath));
}

int ReplaceFileContents(std::string_view dosName, std::string_view contents) {
  platform::ForgetFileRefusal();
  std::string named = platform::MapDosPath(dosName);
  if (named.empty()) return platform::kPathNotFound;

  // A link the door may write through is followed, so the file it names is
  // replaced, not the link; any other link is refused.
  std::string target;
  bool exists = false;
  struct stat old {};
  if (int err = platform::ReplacementTarget(named, &target, &exists, &old)) return err;

  std::string dir = DirectoryOf(target);
  std::string temp = dir + "/." + BaseOf(target) + ".XXXXXX";
  // A new file made here (opened with O_EXCL, private to this user):
  // nothing another user put in the directory can be it.
  int fd = CreatePrivateFile(temp);
  if (fd < 0) return platform::DosErrorFromErrno(errno, temp);

  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return code;
  };

  // The file is made private; the new file gets the old one's mode,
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

// The names are drawn here rather than by mkostemp, whose search for a
// name runs through a part of the C library that a visit otherwise leaves
// alone (64 KB more of it resident).
int CreatePrivateFile(std::string& path) {
  static constexpr char kNameChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kRandom = 6;
  constexpr int kTries = 100;
  if (!path.ends_with("XXXXXX")) {
    errno = EINVAL;
    return -1;
  }
  std::uint64_t fallback = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    unsigned char drawn[kRandom];
    if (::getrandom(drawn, sizeof drawn, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof drawn)) {
      // No random bytes to be had (a kernel without getrandom, or its pool
      // not yet ready at boot): the clock and the process, mixed; O_EXCL
      // still keeps any name that is taken from being used.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      fallback += (static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                   static_cast<std::uint64_t>(now.tv_nsec)) ^
                  (static_cast<std::uint64_t>(::getpid()) << 32);
      fallback *= 0x9E3779B97F4A7C15ull;
      for (std::size_t i = 0; i < kRandom; ++i) {
        drawn[i] = static_cast<unsigned char>(fallback >> (8 * i + 8));
      }
    }
    for (std::size_t i = 0; i < kRandom; ++i) {
      path[path.size() - kRandom + i] = kNameChars[drawn[i] % (sizeof kNameChars - 1)];
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

namespace {

constexpr char kEndOfFileMark = 0x1A;
// Files are searched for the mark a page at a time (the block is filled
// whole at each search: a larger one only makes the door resident in more
// pages), and text is moved behind it in blocks of kMarkBlock.
constexpr std::size_t kSearchBlock = 4 * 1024;
constexpr std::size_t kMarkBlock = 64 * 1024;

// The offset of the first DOS end-of-file mark in the file, or -1 when it
// has none (or cannot be read).
off_t FirstMark(int fd) {
  std::string block(kSearchBlock, '\0');
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (const void* mark = std::memchr(block.data(), kEndOfFileMark, static_cast<std::size_t>(n))) {
      return at + (static_cast<const char*>(mark) - block.data());
    }
    at += n;
  }
}

// True when every byte from `from` to the end is a mark. A file that
// cannot be read counts as one with more than marks there: its bytes are
// kept.
bool OnlyMarksFrom(int fd, off_t from, off_t size) {
  std::string block(kSearchBlock, '\0');
  while (from < size) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - from, kSearchBlock));
    ssize_t n = ::pread(fd, block.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (block[static_cast<std::size_t>(i)] != kEndOfFileMark) return false;
    }
    from += n;
  }
  return true;
}

// Writes all the bytes at an offset. Returns a DOS error number; a write
// that stops short (a full disk, a size limit) is 101.
int WriteAllAt(int fd, std::string_view bytes, off_t at, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int code = w < 0 ? platform::DosErrorFromErrno(errno, path) : platform::kDiskWriteError;
      return code == platform::kDiskReadError ? platform::kDiskWriteError : code;
    }
    done += static_cast<std::size_t>(w);
  }
  return platform::kDosOk;
}

// The entry at the first mark, and what the file held from the mark on
// (when it is kept) right after it: the bytes [from, to) of the file as it
// will be, read from the file as it still is below them.
bool BytesAfterMove(int fd, off_t mark, std::string_view entry, off_t from, off_t to,
                    std::string* out) {
  const off_t length = static_cast<off_t>(entry.size());
  out->assign(static_cast<std::size_t>(to - from), '\0');
  for (off_t p = from; p < std::min(to, mark + length); ++p) {
    (*out)[static_cast<std::size_t>(p - from)] = entry[static_cast<std::size_t>(p - mark)];
  }
  const off_t moved = std::max(from, mark + length);
  std::size_t done = 0;
  const std::size_t want = moved < to ? static_cast<std::size_t>(to - moved) : 0;
  while (done < want) {
    ssize_t n = ::pread(fd, out->data() + (moved - from) + done, want - done,
                        moved - length + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts the entry where the first end-of-file mark stands, which is where
// every reader of the file (the ledger's, the host game's) stops.
//
// What followed the mark: a run of marks and nothing else is the padding a
// DOS program leaves at a text file's end, and goes, as a DOS text-file
// append takes it. Anything else after the mark (the CR LF an editor put
// after it, text a DOS copy joined on behind one) is not the door's to
// destroy: it is kept, byte for byte and with the mark at its head, right
// after the entry, so readers that stop at the mark see the new entry and
// still not what they never saw. Such a file keeps its mark, so every
// append to it goes this way.
//
// Runs under the shared lock. The order of the writes keeps the file whole
// for a reader at every moment, a kill included: first the only write that
// needs new room on the disk (the file's new end, past the old size), so a
// full disk stops the append with nothing else touched and the file is cut
// back as it was; then everything behind the mark, from the end down (the
// mark still hides it); the file cut to its new length; and last the
// entry's first byte over the mark, one byte, which shows the whole entry
// at once. A failure after the first write (a failing device: those writes
// take no new room) leaves the mark where it was, so readers find the file
// as before; when more than marks followed it, those hidden bytes may be
// left partly moved.
int EntryAtMark(int fd, off_t mark, std::string_view entry, const std::string& path) {
  if (entry.empty()) return platform::kDosOk;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::DosErrorFromErrno(errno, path);
  const off_t size = st.st_size;
  const off_t length = static_cast<off_t>(entry.size());
  const bool keepTail = !OnlyMarksFrom(fd, mark, size);
  const off_t newSize = mark + length + (keepTail ? size - mark : 0);
  auto putBack = [&](int code) {
    (void)::ftruncate(fd, size);
    if (!keepTail && size > mark + 1) {
      (void)WriteAllAt(fd, std::string(static_cast<std::size_t>(size - mark - 1), kEndOfFileMark),
                       mark + 1, path);
    }
    return code;
  };

  std::string bytes;
  if (newSize > size) {
    if (!BytesAfterMove(fd, mark, entry, size, newSize, &bytes)) return platform::kDiskReadError;
    if (int err = WriteAllAt(fd, bytes, size, path)) {
      (void)::ftruncate(fd, size);
      return err;
    }
  }
  for (off_t end = std::min(size, newSize); end > mark + 1;) {
    off_t from = std::max<off_t>(mark + 1, end - static_cast<off_t>(kMarkBlock));
    if (!BytesAfterMove(fd, mark, entry, from, end, &bytes)) {
      return putBack(platform::kDiskReadError);
    }
    if (int err = WriteAllAt(fd, bytes, from, path)) return putBack(err);
    end = from;
  }
  if (newSize < size && ::ftruncate(fd, newSize) != 0) return putBack(platform::kDiskWriteError);
  if (int err = WriteAllAt(fd, entry.substr(0, 1), mark, path)) return putBack(err);
  return platform::kDosOk;
}

}  // namespace

int WriteDurably(std::string_view dosName, std::string_view contents, std::string* refusal) {
  platform::ForgetFileRefusal();
  int fd = -1;
  if (int err = OpenWorkingFile(dosName, WorkingFile::kJournal, O_WRONLY | O_CREAT, &fd, refusal)) {
    return err == platform::kDiskReadError ? platform::kDiskWriteError : err;
  }
  int err = ::ftruncate(fd, 0) == 0 ? WriteAll(fd, contents) : platform::kDiskWriteError;
  if (err == platform::kDosOk && ::fsync(fd) != 0 && errno != EINVAL) {
    err = platform::kDiskWriteError;
  }
  if (::close(fd) != 0 && errno != EINTR && err == platform::kDosOk)
    err = platform::kDiskWriteError;
  if (err == platform::kDosOk) SyncDirectory(DirectoryOf(platform::MapDosPath(dosName)));
  return err;
}

int RemoveLeftTemporaries(const std::string& hostDirectory) {
  int removed = 0;
  // The church's own, beside it in the current directory.
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d)) {
      bool left = ::strcasecmp(e->d_name, std::string(kDateFileName).c_str()) == 0;
      for (std::string_view base : {kPotFileName, kLedgerFileName}) {
        left = left || IsTemporaryOf(e->d_name, base);
      }
      struct stat st {};
      if (left && ::lstat(e->d_name, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(e->d_name) == 0) {
        ++removed;
      }
    }
    ::closedir(d);
  }
  // Drop files are rewritten by the kit without the church's lock: only a
  // temporary file whose writer is gone from this machine, and that has not
  // been touched for a minute (a writer on another machine sharing the
  // directory may have the same number), is taken away.
  if (hostDirectory.empty()) return removed;
  std::string dir = platform::MapDosPath(hostDirectory);
  if (dir.empty()) return removed;
  if (dir.back() != '/') dir += '/';
  constexpr std::time_t kQuietSeconds = 60;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::time_t now = std::time(nullptr);
    while (dirent* e = ::readdir(d)) {
      long pid = DropFileWriter(e->d_name);
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
      std::string path = dir + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          now - st.st_mtime >= kQuietSeconds && ::unlink(path.c_str()) == 0) {
        ++removed;
      }
    }
    ::closedir(d);
  }
  return removed;
}

int AppendToFile(std::string_view dosName, std::string_view contents) {
  {
    platform::DosFile probe;
    if (int err = probe.Open(dosName, platform::DosFile::Mode::kRead)) return err;
    // A file with a DOS end-of-file mark (left by a DOS editor or the host
    // game) is read only up to its first mark: the entry must go there,
    // not after it.
    if (FirstMark(probe.fd()) >= 0) {
      probe.Close();
      try {
        SharedFilesLock lock;
        platform::DosFile f;
        if (int err = f.Open(dosName, platform::DosFile::Mode::kReadWrite)) return err;
        off_t mark = FirstMark(f.fd());  // again, now that no node can change it
        if (mark >= 0) {
          if (int err = EntryAtMark(f.fd(), mark, contents, f.path())) return err;
          return f.Close();
        }
      } catch (const SharedFilesBusy&) {
        // Another node holds the lock past its bound: the entry still goes
        // in, after the mark, rather than being lost (or the visit ended).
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

std::int64_t AppendOffset(std::string_view dosName) {
  platform::DosFile f;
  if (f.Open(dosName, platform::DosFile::Mode::kRead) != platform::kDosOk) return -1;
  if (off_t mark = FirstMark(f.fd()); mark >= 0) return mark;
  std::int64_t size = 0;
  return f.Size(&size) == platform::kDosOk ? size : -1;
}

}  // namespace church
