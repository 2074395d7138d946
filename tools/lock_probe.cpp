// lock_probe FILE: whether another process could take the church's lock now.
// lock_probe --hold read|write FILE: takes that lock and holds it.
//
// The first form tries, without waiting, the POSIX write lock on the whole
// of FILE (the lock every node takes around the shared files) and lets it
// go again. Exits 0 when the lock was free, 1 when some process holds it
// (its number on standard error: "lock_probe: FILE is held by process N"),
// 2 when the file cannot be opened. The file is created when missing, as a
// door would.
//
// The second form waits for the lock (a read lock opens the file for
// reading only, as any user who may read it could), prints "held" on a
// line of standard output once it has it, and keeps it until it is killed.
// Exits 2 when the file cannot be opened or locked.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Hold(const char* path, bool read) {
  int fd = ::open(path, read ? O_RDONLY : O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "lock_probe: %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  struct flock fl {};
  fl.l_type = read ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLKW, &fl) != 0) {
    std::fprintf(stderr, "lock_probe: %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hold" &&
      (std::string(argv[2]) == "read" || std::string(argv[2]) == "write")) {
    return Hold(argv[3], std::string(argv[2]) == "read");
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_probe FILE | lock_probe --hold read|write FILE\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "lock_probe: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    if (errno == EACCES || errno == EAGAIN) {
      struct flock who {};
      who.l_type = F_WRLCK;
      who.l_whence = SEEK_SET;
      if (::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) {
        std::fprintf(stderr, "lock_probe: %s is held by process %d\n", argv[1],
                     static_cast<int>(who.l_pid));
      }
      return 1;
    }
    std::fprintf(stderr, "lock_probe: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  ::close(fd);
  return 0;
}
