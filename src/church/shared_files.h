// The guard over the module's files that every node shares. Several nodes
// may run the church at once in the same directory (over NFS too), and the
// pot and the visitor ledger are read, changed and written back; so each
// such sequence runs under one lock, and every rewrite replaces the file in
// one step, so that a node killed halfway never leaves a file empty or cut
// short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace church {

// The lock file beside the module's files, created when missing with the
// mode of the church's other files less any access for other users (so no
// other user can open it to hold its lock). Nothing is ever written into
// it; only its lock matters.
inline constexpr std::string_view kLockFileName = "MCHURCH.LCK";

// How long a node waits for the lock at most, in milliseconds, unless
// MCHURCH_LOCK_TIMEOUT_MS says otherwise.
inline constexpr int kDefaultLockTimeoutMs = 30000;
// The wait in force: MCHURCH_LOCK_TIMEOUT_MS when it is a number of
// milliseconds (0 tries once), the default otherwise.
int LockTimeoutMs();

// Thrown when the lock could not be had within the wait, or when a working
// file of the church's (the lock, the journal) is not its own and was
// refused: the step that wanted it has changed nothing and is dropped.
struct SharedFilesBusy {
  int waitedMs;
  long holder;               // the process that held the lock, where the system tells (else 0)
  std::string refused = {};  // why a working file was refused; empty for a busy lock
};

// While an object of this class lives, the process holds a POSIX write lock
// (fcntl) on the whole lock file. Taking it tries without blocking and, while
// another process holds it, tries again between short waits in the door's
// DoorWaitAside, so that the watchdogs and the sysop's keys act meanwhile;
// after LockTimeoutMs it gives up with SharedFilesBusy. Objects nest within a
// process: only the outermost one takes and releases the lock, so a helper
// that locks for itself can be called inside a longer locked sequence. A
// failure to open or lock the file stops the program with the runtime's I/O
// error report for it.
//
// Whoever takes the lock first finishes what a door killed while it held
// the lock left undone: a move of gold from its journal (gold_moves.h), and
// the temporary files of its rewrites.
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

// The mode for a file the church makes for itself (the lock, the journal):
// the pot's, or the ledger's, for its owner and group only.
unsigned ChurchFileMode();

// The church's working files: the lock and the journal (gold_moves.h).
enum class WorkingFile { kLock, kJournal };

// Opens one of the church's working files in the current directory; with
// O_CREAT in flags one that is missing is made, with ChurchFileMode exactly
// (O_TRUNC is not taken: a file is emptied only once it has passed). What
// the descriptor shows once open decides, so that nothing put in the
// file's place between a look and the open can pass: it must be a regular
// file, not reached through a symbolic link, owned by this door's user or
// by root, and give the group and other users no more than ChurchFileMode
// does. For the journal that is about writing (a journal others could
// write may say anything); for the lock about any access, since a read
// lock taken by any user who can open it holds off every node. A lock of
// this user's own that gives more (an older door made it for everyone) is
// closed to them instead. Anything else is refused with 5, and *refusal
// names the file, what it is, its owner and mode ("MCHURCH.LCK refused:
// owned by another user (uid 1001, mode 0644)"). Other failures give their
// DOS error number with *refusal empty; 2 when the file is missing and not
// to be made.
int OpenWorkingFile(std::string_view dosName, WorkingFile kind, int flags, int* fd,
                    std::string* refusal);

// Replaces the contents of a file in one step: the new bytes go to a
// temporary file in the same directory, are flushed to the disk, and the
// temporary file is renamed over the old one, which keeps its name as found
// (without regard to case, as DOS matches it), its permissions and, where
// allowed, its owner. A file that does not exist yet is created under the
// given name. A symbolic link is followed only when the door may write
// through it (platform::LinkOwnerTrusted); another is refused with 5, as is
// a FIFO or device. Returns a DOS error number, 0 on success; on failure the
// old file is untouched and the temporary file is removed.
int ReplaceFileContents(std::string_view dosName, std::string_view contents);

// Creates a new file for reading and writing, private to this user (mode
// 0600, close-on-exec), as mkostemp does: the last six characters of path
// (which must be "XXXXXX") are replaced by letters and digits drawn at
// random until a name is found that nothing in the directory has (O_EXCL:
// no file or link already there is ever opened). Returns the descriptor,
// or -1 with errno set (EEXIST when every name tried was taken).
int CreatePrivateFile(std::string& path);

// Appends bytes to an existing file in one write through an O_APPEND
// descriptor, so that entries from nodes appending at once never interleave.
// The file is first opened for reading, so a missing file fails with 2 and
// is not created. A file with a DOS end-of-file mark (1Ah) is read by every
// reader only up to its first mark, so there the entry goes, under the
// shared lock: a run of marks that ends the file is replaced by it, as a
// DOS text-file append does; anything else from the mark on (a CR LF after
// it, text behind it) is kept as it is right after the entry. The bytes
// before the mark stay as they are. An entry that goes in only in part (a
// full disk) is taken out again. Returns a DOS error number, 0 on success.
int AppendToFile(std::string_view dosName, std::string_view contents);
// Where AppendToFile would put an entry now: the offset of the file's first
// DOS end-of-file mark, or its size when it has none; -1 when the file
// cannot be opened. It holds while the shared lock is held (no node appends
// meanwhile).
std::int64_t AppendOffset(std::string_view dosName);

// Writes the journal in place (OpenWorkingFile: made when missing, with
// ChurchFileMode; one that is not the church's own is refused with 5 and
// *refusal says why, untouched) and flushes it and its directory entry to
// the disk. Returns a DOS error number.
int WriteDurably(std::string_view dosName, std::string_view contents, std::string* refusal);
// Makes a directory's entries (a rename, a removal) durable; some file
// systems refuse, and the change has happened regardless.
void SyncDirectoryOf(const std::string& posixPath);

// Removes what rewrites cut short by a kill left behind: the temporary
// files of the church's own files in the current directory (made only
// under the lock, so one found by the lock's holder has no writer), the
// scratch DDD.DAT, and in hostDirectory (when not empty) the temporary
// files of drop files whose writing process is gone. Returns how many it
// removed.
int RemoveLeftTemporaries(const std::string& hostDirectory);

}  // namespace church
