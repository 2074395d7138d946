/*
 * Shares one text screen with several socket clients and merges their keystrokes into local input.
 * Open checks the directory, binds the socket and registers it for wake-ups. After that the work
 * happens in Service, which polls without waiting, reads, writes, accepts, publishes, applies the
 * time limits and finally erases dead entries. Bytes read end up in shared key and message queues,
 * which the owner empties with the Take calls. Publish compares one shared image with the copy
 * kept for each watcher. WatchKeyboard reads those keys beside the local ones and shortens the
 * caller's wait when a frame is coming due.
 */
#include "platform/watch_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait.h"

namespace platform {

namespace {

// Fails rather than cutting the path short, since a shortened path would name a different socket.
// The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, 107 characters pass
// and 108 do not.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a door is listening on the socket at path: a socket left by a
// door that was killed refuses the connection.
bool SomeoneListens(const sockaddr_un& address) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept before close, which may change errno.
  int error = errno;
  ::close(probe);
  // EAGAIN: a listener whose queue is full, alive all the same.
  return r == 0 || error == EAGAIN;
}

// One limit for all watchers together, not for each of them.
constexpr std::size_t kKeptMessages = 8;

std::string ErrorText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

// Only a reference is kept, so the screen must outlive the offer.
ScreenOffer::ScreenOffer(TextScreen& screen) : screen_(screen) {}

ScreenOffer::~ScreenOffer() {
  Close();
}

// An offer already open is closed first, so a failed Open leaves nothing listening. The directory
// is judged before anything inside it is touched, and the members are set only once the socket
// listens.
ScreenOffer::OpenResult ScreenOffer::Open(const std::string& directory, const std::string& name,
                                          std::string& why) {
  Close();
  why.clear();
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      why = ErrorText(directory);
      return OpenResult::kFailed;
    }
    // EEXIST means another process made the directory since the lstat. It is not trusted for that:
    // the second lstat feeds the same checks as for an old directory.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      why = ErrorText("cannot make " + directory);
      return OpenResult::kFailed;
    }
    if (::lstat(directory.c_str(), &st) != 0) {
      why = ErrorText(directory);
      return OpenResult::kFailed;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    why = directory + " is not a directory";
    return OpenResult::kUnsafeDirectory;
  }
  if (st.st_uid != ::geteuid()) {
    why = directory + " belongs to another user";
    return OpenResult::kUnsafeDirectory;
  }
  // Any permission bit for group or others refuses the directory: 0750 & 077 leaves 050, and the
  // message reports mode 750.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    why = directory + " is open to other users (mode " + mode + "; it must be 700)";
    return OpenResult::kUnsafeDirectory;
  }

  std::string path = directory + "/" + name;
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    why = path + ": the path is too long for a socket";
    return OpenResult::kFailed;
  }
  // A failed lstat, usually because nothing is there, goes straight on to bind, which reports any
  // real trouble with the path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = path + " is a directory";
      return OpenResult::kFailed;
    }
    if (S_ISSOCK(st.st_mode) && SomeoneListens(address)) {
      why = path + " is offered by another door";
      return OpenResult::kInUse;
    }
    // A dead door's socket, or something planted in its place: removed,
    // never followed (unlink takes a link itself away).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      why = ErrorText("cannot remove " + path);
      return OpenResult::kFailed;
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = ErrorText("socket");
    return OpenResult::kFailed;
  }
  // The socket is made 0600 from the start: no moment in which others
  // could connect.
  mode_t oldMask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) {
    // ErrorText reads errno, so bind's error is restored first.
    errno = bindError;
    why = ErrorText("cannot make " + path);
    ::close(fd);
    // Another door of this node won the race for the name.
    return bindError == EADDRINUSE ? OpenResult::kInUse : OpenResult::kFailed;
  }
  // This lstat records which file was made; Close compares device and inode with it before it
  // unlinks the path.
  if (::listen(fd, 16) != 0 || ::lstat(path.c_str(), &st) != 0) {
    why = ErrorText(path);
    ::close(fd);
    ::unlink(path.c_str());
    return OpenResult::kFailed;
  }
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;
  listenFd_ = fd;
  if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  path_ = path;
  // A version the screen is not expected to have, so the first Publish takes a fresh image. In the
  // same way -1 in infoMs_ makes the first description due at once.
  imageVersion_ = ~0ULL;
  infoMs_ = -1;
  AddWakeFd(listenFd_);
  return OpenResult::kOpen;
}

void ScreenOffer::Close() {
  // Makes a second call harmless; Open and the destructor both call this without asking whether
  // the offer is open.
  if (listenFd_ < 0) return;
  for (auto& w : watchers_) Drop(*w);
  watchers_.clear();
  keys_.clear();
  messages_.clear();
  RemoveWakeFd(listenFd_);
  ::close(listenFd_);
  listenFd_ = -1;
  if (spareFd_ >= 0) ::close(spareFd_);
  spareFd_ = -1;
  struct stat st {};
  // Only the socket this offer made: a door that since took the name over
  // keeps its own.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
      st.st_ino == socketInode_) {
    ::unlink(path_.c_str());
  }
}

// Closes the connection but leaves the entry in watchers_, so loops and references in progress
// stay valid; Service erases it at the end of its pass. The wake registrations go before close,
// while the number still belongs to this watcher. A second call does nothing.
void ScreenOffer::Drop(Watcher& w) {
  if (w.fd < 0) return;
  RemoveWakeFd(w.fd);
  if (w.writeWake) RemoveWriteWakeFd(w.fd);
  w.writeWake = false;
  ::close(w.fd);
  w.fd = -1;
  w.dead = true;
}

void ScreenOffer::Service() {
  if (listenFd_ < 0) return;
  const std::int64_t now = GetClock().MonotonicMs();

  // Slot 0 is the listening socket and slot i + 1 belongs to watchers_[i]. Nothing may be added to
  // or erased from watchers_ until the results are read, which is why Accept comes after the loop.
  std::vector<pollfd> fds;
  fds.reserve(watchers_.size() + 1);
  fds.push_back(pollfd{listenFd_, POLLIN, 0});
  for (auto& w : watchers_) {
    short events = POLLIN;
    if (!w->out.empty()) events |= POLLOUT;
    fds.push_back(pollfd{w->fd, events, 0});
  }
  if (::poll(fds.data(), fds.size(), 0) > 0) {
    const std::size_t known = watchers_.size();
    for (std::size_t i = 0; i < known; ++i) {
      Watcher& w = *watchers_[i];
      short got = fds[i + 1].revents;
      // Hang-ups and errors go to Read as well: recv then reports the end or the failure, and the
      // watcher is dropped there.
      if ((got & (POLLIN | POLLHUP | POLLERR)) != 0) Read(w, now);
      if (!w.dead && (got & POLLOUT) != 0) Write(w, now);
    }
    if ((fds[0].revents & POLLIN) != 0) Accept(now);
  }

  Publish(now);

  for (auto& w : watchers_) {
    if (w->dead) continue;
    // A client that never sends its hello would otherwise hold a place for good. Connected at 1000
    // with helloMs at 5000, it goes at 6000. Only stalled watchers count in dropped_.
    if (w->mode == 0 && now - w->connectedMs >= settings_.helloMs) {
      Drop(*w);
    } else if (!w->out.empty() && now - w->lastProgressMs >= settings_.stallMs) {
      // It stopped reading: let it go rather than keep a screen for it.
      ++dropped_;
      Drop(*w);
    } else if (w->closing && w->out.empty()) {
      Drop(*w);
    }
  }
  watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                 [](const std::unique_ptr<Watcher>& w) { return w->dead; }),
                  watchers_.end());
}

void ScreenOffer::Accept(std::int64_t now) {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
      // Out of descriptors: the watcher waiting would keep the socket
      // readable, and every wait of the door would end at once. The spare
      // descriptor makes room to take it and let it go.
      ::close(spareFd_);
      fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) continue;
    }
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The socket's mode already keeps others out; a process of another
    // user that got in all the same (through a descriptor passed on, say)
    // is refused. Root may watch.
    ucred peer{};
    socklen_t length = sizeof peer;
    bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                   (peer.uid == ::geteuid() || peer.uid == 0);
    // One too many is accepted and closed rather than left in the queue, where it would keep the
    // listening socket readable. Watchers dropped earlier in this pass still count until Service
    // erases them.
    if (!allowed || watchers_.size() >= settings_.maxWatchers) {
      ::close(fd);
      continue;
    }
    auto w = std::make_unique<Watcher>();
    w->fd = fd;
    // All the clocks start now, so no limit is measured from zero.
    w->connectedMs = w->lastProgressMs = w->lastFrameMs = now;
    AddWakeFd(fd);
    watchers_.push_back(std::move(w));
    // The hello byte usually comes with the connection.
    Read(*watchers_.back(), now);
  }
}

// Reads until the socket is empty, so one call may handle the hello and the keys that came with
// it. After a return the watcher may be dead, which callers must check before using it again.
void ScreenOffer::Read(Watcher& w, std::int64_t now) {
  (void)now;
  std::uint8_t buf[512];
  for (;;) {
    ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Drop(w);  // the watcher left (or its socket failed)
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      std::uint8_t b = buf[i];
      if (w.mode == 0) {
        if (b != watch::kHelloWatch && b != watch::kHelloList) {
          Drop(w);  // not a watcher
          return;
        }
        w.mode = static_cast<char>(b);
        continue;
      }
      // A listing client's further bytes are read and thrown away; reading on is what shows that
      // it has left.
      if (w.mode != watch::kHelloWatch) continue;
      switch (w.keys.Feed(b)) {
        case watch::KeyReader::Got::kNothing: break;
        case watch::KeyReader::Got::kKey: PushKey(w.keys.key(), -1); break;
        case watch::KeyReader::Got::kExtendedKey: PushKey(0, w.keys.key()); break;
        case watch::KeyReader::Got::kMessage:
          if (messages_.size() < kKeptMessages && !w.keys.message().empty()) {
            messages_.push_back(w.keys.message());
          }
          break;
      }
    }
  }
}

// A negative second means a plain key of one byte. With 255 of 256 places taken a plain key still
// fits, but an extended key needs two and is dropped, so a 0 is never queued without its scan
// code.
void ScreenOffer::PushKey(std::uint8_t first, int second) {
  std::size_t need = second < 0 ? 1 : 2;
  // A flood beyond the queue is dropped whole, key by key.
  if (keys_.size() + need > settings_.keyQueueSize) return;
  keys_.push_back(first);
  if (second >= 0) keys_.push_back(static_cast<std::uint8_t>(second));
}

std::string ScreenOffer::TakeMessage() {
  if (messages_.empty()) return {};
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

// Returns 0 on an empty queue, which is also the first byte of an extended key; HasKey tells the
// two apart.
std::uint8_t ScreenOffer::TakeKey() {
  if (keys_.empty()) return 0;
  std::uint8_t k = keys_.front();
  keys_.pop_front();
  return k;
}

// Sends what is left of out and picks up where the last call stopped: if 600 of 1000 bytes went,
// the next send starts at byte 600. The buffer is cleared only when all of it is sent, and an
// empty out is what tells Publish that the watcher can take another frame.
void ScreenOffer::Write(Watcher& w, std::int64_t now) {
  while (w.sentBytes < w.out.size()) {
    // Without MSG_NOSIGNAL, writing to a watcher that has gone would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(w.fd, w.out.data() + w.sentBytes, w.out.size() - w.sentBytes,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      w.sentBytes += static_cast<std::size_t>(n);
      w.lastProgressMs = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wait wakes when the watcher takes some.
      if (!w.writeWake) AddWriteWakeFd(w.fd);
      w.writeWake = true;
      return;
    }
    Drop(w);
    return;
  }
  w.out.clear();
  w.sentBytes = 0;
  // An idle socket is nearly always writable, so a registration left in place would keep ending
  // the waits.
  if (w.writeWake) RemoveWriteWakeFd(w.fd);
  w.writeWake = false;
}

// A listing forces a new description because it gets only one answer; screen watchers share one up
// to infoIntervalMs old. Without a describe callback info_ stays as it was.
void ScreenOffer::RefreshInfo(std::int64_t now, bool force) {
  if (!describe) return;
  if (!force && infoMs_ >= 0 && now - infoMs_ < settings_.infoIntervalMs) return;
  info_ = watch::InfoPayload(describe());
  infoMs_ = now;
}

// The first pass only finds out whether anybody needs something, so the description and the screen
// copy are not made for nothing. The second pass fills the buffers, passing over watchers whose
// last frame is still partly unsent.
void ScreenOffer::Publish(std::int64_t now) {
  bool listing = false, due = false;
  for (auto& w : watchers_) {
    if (w->dead || !w->out.empty()) continue;
    if (w->mode == watch::kHelloList && !w->closing) listing = true;
    if (w->mode == watch::kHelloWatch &&
        (!w->hasScreen || now - w->lastFrameMs >= settings_.frameIntervalMs)) {
      due = true;
    }
  }
  if (!listing && !due) return;
  RefreshInfo(now, listing);
  // One copy serves all watchers in this pass, and it is made again only when the screen's version
  // has moved.
  if (due && screen_.version() != imageVersion_) {
    image_ = watch::ScreenImage::Of(screen_);
    imageVersion_ = screen_.version();
  }
  for (auto& w : watchers_) {
    if (w->dead || !w->out.empty()) continue;
    if (w->mode == watch::kHelloList && !w->closing) {
      watch::AppendMessage(watch::kInfo, info_, w->out);
      w->closing = true;
    } else if (w->mode == watch::kHelloWatch &&
               (!w->hasScreen || now - w->lastFrameMs >= settings_.frameIntervalMs)) {
      if (w->infoShown != info_) {
        watch::AppendMessage(watch::kInfo, info_, w->out);
        w->infoShown = info_;
      }
      if (!w->hasScreen) {
        watch::AppendScreen(image_, w->out);
      } else {
        watch::AppendChanges(w->shown, image_, w->out);
      }
      // Nothing changed for this watcher. lastFrameMs stays old, so the next change can go out
      // without waiting for another interval.
      if (w->out.empty()) continue;
      w->shown = image_;
      w->hasScreen = true;
      w->lastFrameMs = now;
    } else {
      continue;
    }
    // The stall clock restarts with each new buffer. After a screen idle for ten seconds the old
    // time would make Service, which checks right after this, drop a healthy watcher.
    w->lastProgressMs = now;
    Write(*w, now);
  }
}

std::size_t ScreenOffer::watchingCount() const {
  return static_cast<std::size_t>(std::count_if(
      watchers_.begin(), watchers_.end(),
      [](const std::unique_ptr<Watcher>& w) { return !w->dead && w->mode == watch::kHelloWatch; }));
}

int ScreenOffer::MsUntilDue() const {
  if (listenFd_ < 0) return -1;
  const std::int64_t now = GetClock().MonotonicMs();
  const bool screenMoved = screen_.version() != imageVersion_;
  int best = -1;
  for (const auto& w : watchers_) {
    // Watchers with unsent output are left out: their write wake-up ends the wait, not a timer.
    if (w->dead || w->mode == 0 || !w->out.empty()) continue;
    if (w->mode == watch::kHelloList || !w->hasScreen) return 0;
    if (!screenMoved && w->shown == image_) continue;
    // With a last frame at 1000 and an interval of 40, a call at 1015 gives 25. An overdue frame
    // gives 0 rather than a negative number, which would read as nothing waiting.
    auto wait = static_cast<int>(
        std::clamp<std::int64_t>(w->lastFrameMs + settings_.frameIntervalMs - now, 0, 1 << 20));
    if (best < 0 || wait < best) best = wait;
  }
  return best;
}

// ---------------------------------------------------------------------------

bool WatchKeyboard::KeyPressed() {
  // After a 0, only the side it came from is asked, so a key from the other side cannot slip in
  // before the scan code. This call can change extendedFrom_, so ReadKey must look at that field
  // after calling it.
  switch (extendedFrom_) {
    case Source::kLocal:
      if (local_.KeyPressed()) return true;
      break;
    case Source::kWatcher:
      if (offer_.HasKey()) return true;
      break;
    case Source::kNone: break;
  }
  // A 0 with nothing after it stays a 0; the other side is free again.
  extendedFrom_ = Source::kNone;
  return local_.KeyPressed() || offer_.HasKey();
}

std::uint8_t WatchKeyboard::ReadKey() {
  if (!KeyPressed()) return 0;
  Source from = extendedFrom_;
  // With keys on both sides the local keyboard goes first.
  if (from == Source::kNone) from = local_.KeyPressed() ? Source::kLocal : Source::kWatcher;
  std::uint8_t key = from == Source::kLocal ? local_.ReadKey() : offer_.TakeKey();
  // Only a 0 read as a first byte ties the next read to its source. For 0 then 72 from a watcher,
  // the first read sets kWatcher and the second clears it; a scan code that is itself 0 clears it
  // too.
  extendedFrom_ = (extendedFrom_ == Source::kNone && key == 0) ? from : Source::kNone;
  return key;
}

int WatchKeyboard::PendingKeyMs() const {
  int local = local_.PendingKeyMs();
  int frame = offer_.MsUntilDue();
  // A negative value means that side has no deadline, so it must not take part in the minimum.
  if (local < 0) return frame;
  if (frame < 0) return local;
  return std::min(local, frame);
}

}  // namespace platform
