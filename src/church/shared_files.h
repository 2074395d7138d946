// The guard over the module's files that every node shares. Several nodes
// may run the church at once in the same directory (over NFS too), and the
// pot and the visitor ledger are read, changed and written back; so each
// such sequence runs under one lock, and every rewrite replaces the file in
// one step, so that a node killed halfway never leaves a file empty or cut
// short.
#pragma once

#include <string_view>

namespace church {

// The lock file beside the module's files, created when missing. Nothing is
// ever written into it; only its lock matters.
inline constexpr std::string_view kLockFileName = "MCHURCH.LCK";

// While an object of this class lives, the process holds a POSIX write lock
// (fcntl F_SETLKW) on the whole lock file; taking it blocks until no other
// process holds it. Objects nest within a process: only the outermost one
// takes and releases the lock, so a helper that locks for itself can be
// called inside a longer locked sequence. A failure to open or lock the
// file stops the program with the runtime's I/O error report for it.
//
// fcntl locks belong to the process and are not inherited: a child forked
// while the lock is held does not hold it (the nesting count is per
// process id, so the child starts afresh).
class SharedFilesLock {
 public:
  SharedFilesLock();
  ~SharedFilesLock();
  SharedFilesLock(const SharedFilesLock&) = delete;
  SharedFilesLock& operator=(const SharedFilesLock&) = delete;

  // True while this process holds the lock.
  static bool Held();
};

// Replaces the contents of a file in one step: the new bytes go to a
// temporary file in the same directory, are flushed to the disk, and the
// temporary file is renamed over the old one, which keeps its name as found
// (without regard to case, as DOS matches it), its permissions and, where
// allowed, its owner. A file that does not exist yet is created under the
// given name. Returns a DOS error number, 0 on success; on failure the old
// file is untouched and the temporary file is removed.
int ReplaceFileContents(std::string_view dosName, std::string_view contents);

// Appends bytes to an existing file in one write through an O_APPEND
// descriptor, so that entries from nodes appending at once never interleave.
// The file is first opened for reading, so a missing file fails with 2 and
// is not created. A file that ends in DOS end-of-file marks (1Ah) gets the
// entry in their place, as a DOS text-file append does, under the shared
// lock; the bytes before the marks stay as they are. An entry that goes in
// only in part (a full disk) is taken out again. Returns a DOS error
// number, 0 on success.
int AppendToFile(std::string_view dosName, std::string_view contents);

}  // namespace church
