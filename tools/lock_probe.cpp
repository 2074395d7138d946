// lock_probe FILE: whether another process could take the church's lock now.
//
// Tries, without waiting, the POSIX write lock on the whole of FILE (the
// lock every node takes around the shared files) and lets it go again.
// Exits 0 when the lock was free, 1 when some process holds it, 2 when the
// file cannot be opened. The file is created when missing, as a door would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_probe FILE\n");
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
