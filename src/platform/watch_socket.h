// The local screen and keyboard offered to watchers on a Unix socket: the
// sysop's view of a node that may run headless, from another terminal or a
// browser (the mchurch-watch program speaks for them; the messages are in
// watch_protocol.h).
//
// ScreenOffer listens on a socket in a directory only this user can enter,
// the socket itself mode 0600 (a watcher sees and types what the sysop
// does). Everything it does is non-blocking and runs from Service(), which
// the owner calls where the screen is drawn (the display's refresh hook):
// accepting watchers, reading their keys, sending the screen. A watcher
// gets the whole screen when it connects, then the changes, at most one
// frame every frameIntervalMs, and never more than one frame waiting for
// it: a slow watcher gets fewer frames, and one that takes nothing for
// stallMs is dropped, so a watcher never holds up the caller.
//
// WatchKeyboard is the local keyboard with the watchers' keys added: what
// the sysop types at the terminal and what watchers send both read as local
// keys, an extended key never split between the two.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/text_screen.h"
#include "platform/watch_protocol.h"

namespace platform {

class ScreenOffer {
 public:
  struct Settings {
    int frameIntervalMs = 40;
    int stallMs = 2000;
    int helloMs = 5000;        // a watcher says what it wants within this
    int infoIntervalMs = 500;  // the description is looked at this often
    std::size_t maxWatchers = 16;
    std::size_t keyQueueSize = 256;
  };

  enum class OpenResult {
    kOpen,
    kUnsafeDirectory,  // not ours alone, or not a directory
    kInUse,            // a live door already offers this name
    kFailed,
  };

  explicit ScreenOffer(TextScreen& screen = Screen());
  ScreenOffer(const ScreenOffer&) = delete;
  ScreenOffer& operator=(const ScreenOffer&) = delete;
  ~ScreenOffer();

  // Makes the socket directory/name. The directory is made (mode 0700) when
  // it does not exist; an existing one must be a directory (not a link),
  // owned by this user, and closed to everyone else. A socket left by a
  // door that was killed is replaced; anything else in the socket's place
  // that is no live socket (a link, a file) is removed, never followed.
  // why tells what went wrong.
  OpenResult Open(const std::string& directory, const std::string& name, std::string& why);
  // Says goodbye to every watcher and removes the socket (only if it is
  // still the one this offer made).
  void Close();
  bool isOpen() const { return listenFd_ >= 0; }
  const std::string& path() const { return path_; }

  // Accepts, reads, writes and drops watchers; sends the screen when it
  // changed and a frame is due. Never blocks.
  void Service();
  // Milliseconds until Service has a frame to send that is not yet due; -1
  // when nothing waits.
  int MsUntilDue() const;

  // The node's description, asked for at most every infoIntervalMs.
  std::function<std::map<std::string, std::string>()> describe;

  // Keys from watchers, whole (an extended key's 0 and scan code together).
  bool HasKey() const { return !keys_.empty(); }
  std::uint8_t TakeKey();

  // Messages for the caller from watchers (UTF-8, one line each), the
  // oldest first; a few are kept, later ones dropped until they are taken.
  bool HasMessage() const { return !messages_.empty(); }
  std::string TakeMessage();

  std::size_t watcherCount() const { return watchers_.size(); }
  // Those of them that watch the screen (not a listing, nor one that has
  // not said which yet).
  std::size_t watchingCount() const;
  std::size_t droppedCount() const { return dropped_; }
  Settings& settings() { return settings_; }

 private:
  struct Watcher {
    int fd = -1;
    char mode = 0;  // 0 until the hello byte: kHelloWatch or kHelloList
    std::string out;
    std::size_t sentBytes = 0;  // of out
    watch::ScreenImage shown;   // what the watcher has been sent
    bool hasScreen = false;
    std::string infoShown;
    std::int64_t connectedMs = 0;
    std::int64_t lastFrameMs = 0;
    std::int64_t lastProgressMs = 0;
    bool writeWake = false;  // registered with AddWriteWakeFd
    bool closing = false;    // closes once out is sent
    watch::KeyReader keys;   // what it sends after its hello
    bool dead = false;
  };

  void Accept(std::int64_t now);
  void Read(Watcher& w, std::int64_t now);
  void Write(Watcher& w, std::int64_t now);
  void Publish(std::int64_t now);
  void RefreshInfo(std::int64_t now, bool force);
  void Drop(Watcher& w);
  void PushKey(std::uint8_t first, int second);

  TextScreen& screen_;
  Settings settings_;
  int listenFd_ = -1;
  int spareFd_ = -1;  // kept for when the descriptors run out
  std::string path_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::deque<std::uint8_t> keys_;
  std::deque<std::string> messages_;
  std::size_t dropped_ = 0;
  std::string info_;  // the last description, as a message payload
  std::int64_t infoMs_ = -1;
  std::uint64_t imageVersion_ = ~0ULL;
  watch::ScreenImage image_;
};

class WatchKeyboard : public Keyboard {
 public:
  WatchKeyboard(Keyboard& local, ScreenOffer& offer) : local_(local), offer_(offer) {}
  bool KeyPressed() override;
  std::uint8_t ReadKey() override;
  int WakeFd() const override { return local_.WakeFd(); }
  void WakeFdPolled(bool readable) override { local_.WakeFdPolled(readable); }
  // The local keyboard's, or sooner when a frame for the watchers is due.
  int PendingKeyMs() const override;

 private:
  enum class Source { kNone, kLocal, kWatcher };
  Keyboard& local_;
  ScreenOffer& offer_;
  Source extendedFrom_ = Source::kNone;  // a 0 came from there: its scan code is next
};

}  // namespace platform
