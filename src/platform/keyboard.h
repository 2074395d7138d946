// The local keyboard as the PC console offered it: a test for a waiting key
// and a read that gives the key's byte, with extended keys (function keys,
// arrows ...) as 0 followed by the PC scan code.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

namespace platform {

// PC scan codes of the extended keys the terminal knows.
enum ScanCode : std::uint8_t {
  kScanF1 = 0x3B,
  kScanF2 = 0x3C,
  kScanF3 = 0x3D,
  kScanF4 = 0x3E,
  kScanF5 = 0x3F,
  kScanF6 = 0x40,
  kScanF7 = 0x41,
  kScanF8 = 0x42,
  kScanF9 = 0x43,
  kScanF10 = 0x44,
  kScanHome = 0x47,
  kScanUp = 0x48,
  kScanPgUp = 0x49,
  kScanLeft = 0x4B,
  kScanRight = 0x4D,
  kScanEnd = 0x4F,
  kScanDown = 0x50,
  kScanPgDn = 0x51,
  kScanIns = 0x52,
  kScanDel = 0x53,
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A key byte is waiting.
  virtual bool KeyPressed() = 0;
  // Takes the next key byte; 0 when none is waiting.
  virtual std::uint8_t ReadKey() = 0;
  // A descriptor that becomes readable when keys may have arrived, for a
  // wait to poll; -1 when there is none.
  virtual int WakeFd() const { return -1; }
  // A wait's poll looked at WakeFd: whether it had something (bytes, or a
  // hang-up or error for the read to find). A keyboard may then leave its
  // descriptor unread while the answer is fresh.
  virtual void WakeFdPolled(bool /*readable*/) {}
  // While a key is only half decoded (a lone ESC, told from a sequence by
  // a short quiet time), how long a wait may block before the key is
  // complete; -1 when nothing is pending.
  virtual int PendingKeyMs() const { return -1; }
};

// Keys a test (or a script) puts in.
class QueueKeyboard : public Keyboard {
 public:
  bool KeyPressed() override { return !keys_.empty(); }
  std::uint8_t ReadKey() override {
    if (keys_.empty()) return 0;
    std::uint8_t k = keys_.front();
    keys_.pop_front();
    return k;
  }
  void Push(std::string_view bytes) {
    for (char c : bytes) keys_.push_back(static_cast<std::uint8_t>(c));
  }
  void PushKey(std::uint8_t key) { keys_.push_back(key); }
  void PushExtended(std::uint8_t scan) {
    keys_.push_back(0);
    keys_.push_back(scan);
  }
  void Clear() { keys_.clear(); }
  std::size_t size() const { return keys_.size(); }

 private:
  std::deque<std::uint8_t> keys_;
};

// A keyboard with no keys, for a node without a local keyboard.
class NoKeyboard : public Keyboard {
 public:
  bool KeyPressed() override { return false; }
  std::uint8_t ReadKey() override { return 0; }
};

// The keyboard in use (a keyboard with no keys until one is installed).
Keyboard& GetKeyboard();
// Installs a keyboard (nullptr: none). Returns the old one.
Keyboard* SetKeyboard(Keyboard* keyboard);

}  // namespace platform
