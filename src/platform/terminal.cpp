#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/cp437.h"

namespace platform {

namespace {

void AppendNumber(std::string& out, int n) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) out += digits[--len];
}

int NumberLength(int n) {
  int len = 1;
  while (n >= 10) n /= 10, ++len;
  return len;
}

// PC colour numbers (blue = 1, red = 4) in the terminal's order (red = 1, blue = 4).
constexpr std::int8_t kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool HiddenInMonochrome(std::uint8_t attr) {
  return (attr & 0x77) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Renderer

void TerminalRenderer::SetSize(int columns, int rows) {
  columns_ = std::max(1, columns);
  rows_ = std::max(1, rows);
  valid_ = false;
}

TerminalRenderer::Pen TerminalRenderer::PenFor(std::uint8_t attr, bool monochrome) {
  Pen p;
  p.blink = (attr & 0x80) != 0;
  if (!monochrome) {
    p.fg = static_cast<std::int8_t>(kAnsiColour[attr & 7] + ((attr & 0x08) ? 8 : 0));
    p.bg = kAnsiColour[(attr >> 4) & 7];
    return p;
  }
  p.bold = (attr & 0x08) != 0;
  p.reverse = (attr & 0x70) != 0 && (attr & 0x07) == 0;  // 70h: black on grey
  return p;
}

void TerminalRenderer::SetPen(const Pen& p, std::string& out) {
  if (penKnown_ && p == pen_) return;
  out += "\x1b[";
  bool first = true;
  auto code = [&](int n) {
    if (!first) out += ';';
    AppendNumber(out, n);
    first = false;
  };
  if (!penKnown_) {
    code(0);
    pen_ = Pen{};
  }
  if (pen_.bold && !p.bold) code(22);
  if (pen_.reverse && !p.reverse) code(27);
  if (pen_.blink && !p.blink) code(25);
  if (!pen_.bold && p.bold) code(1);
  if (!pen_.reverse && p.reverse) code(7);
  if (!pen_.blink && p.blink) code(5);
  if (pen_.fg != p.fg) code(p.fg < 0 ? 39 : p.fg < 8 ? 30 + p.fg : 90 + p.fg - 8);
  if (pen_.bg != p.bg) code(p.bg < 0 ? 49 : 40 + p.bg);
  out += 'm';
  pen_ = p;
  penKnown_ = true;
}

void TerminalRenderer::MoveTo(int column, int row, std::string& out) {
  if (x_ == column && y_ == row) return;
  out += "\x1b[";
  if (y_ == row && x_ > 0) {
    // CUF / CUB: along the row
    int n = column > x_ ? column - x_ : x_ - column;
    if (n > 1) AppendNumber(out, n);
    out += column > x_ ? 'C' : 'D';
  } else {
    // CUP: row and column
    if (row > 1 || column > 1) AppendNumber(out, row);
    if (column > 1) {
      out += ';';
      AppendNumber(out, column);
    }
    out += 'H';
  }
  x_ = column;
  y_ = row;
}

void TerminalRenderer::PutCell(const Cell& cell, std::string& out) {
  SetPen(PenFor(cell.attr, monochrome_), out);
  out += monochrome_ && HiddenInMonochrome(cell.attr) ? std::string_view(" ") : Cp437Glyph(cell.ch);
  // At the terminal's last column the cursor stays put (no auto-wrap) or
  // waits to wrap, depending on the terminal: place it afresh next time.
  x_ = x_ >= columns_ ? 0 : x_ + 1;
}

void TerminalRenderer::Render(const TextScreen& screen, std::string& out) {
  monochrome_ = screen.monochrome();
  const bool full = !valid_ || screen.mode() != drawnMode_;
  if (full) {
    out += "\x1b[0m\x1b[2J";
    pen_ = Pen{};
    penKnown_ = true;
    x_ = y_ = 0;
    cursorShown_ = cursorShape_ = -1;
    valid_ = true;
    drawnMode_ = screen.mode();
  }
  const int width = std::min(screen.width(), columns_);
  const int height = std::min(TextScreen::kRows, rows_);
  for (int row = 1; row <= height; ++row) {
    for (int col = 1; col <= width; ++col) {
      Cell cell = screen.CellAt(col, row);
      Cell& drawn = drawn_[(row - 1) * TextScreen::kMaxColumns + (col - 1)];
      if (!full && cell == drawn) continue;
      // A short gap of unchanged cells in the current pen is cheaper to
      // write again than to step over.
      if (y_ == row && x_ > 0 && x_ < col) {
        int n = col - x_;
        std::size_t move = 3 + (n > 1 ? NumberLength(n) : 0);
        std::size_t bytes = 0;
        bool samePen = true;
        for (int g = x_; g < col && samePen && bytes <= move; ++g) {
          Cell gc = screen.CellAt(g, row);
          samePen = PenFor(gc.attr, monochrome_) == pen_;
          bytes += Cp437Glyph(gc.ch).size();
        }
        if (samePen && bytes <= move) {
          for (int g = x_; g < col; ++g) PutCell(screen.CellAt(g, row), out);
        }
      }
      MoveTo(col, row, out);
      PutCell(cell, out);
      drawn = cell;
    }
  }

  const bool visible = screen.cursorStart() <= screen.cursorEnd() &&
                       screen.cursorColumn() <= width && screen.cursorRow() <= height;
  if (visible) {
    MoveTo(screen.cursorColumn(), screen.cursorRow(), out);
    if (cursorShapes_) {
      // A PC cursor of a few scan lines is an underline, a taller one a block;
      // both blink, as the PC's does.
      int shape = screen.cursorEnd() - screen.cursorStart() < 3 ? 3 : 1;
      if (shape != cursorShape_) {
        out += "\x1b[";
        AppendNumber(out, shape);
        out += " q";
        cursorShape_ = shape;
      }
    }
    if (cursorShown_ != 1) out += "\x1b[?25h";
    cursorShown_ = 1;
  } else {
    if (cursorShown_ != 0) out += "\x1b[?25l";
    cursorShown_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Terminal

namespace {

// What EmergencyRestore needs, set up before it is armed so that a signal
// handler only ever reads complete values.
volatile std::sig_atomic_t gArmed = 0;
int gRestoreFd = -1;
termios gSavedModes{};
char gRestoreSequence[64];
std::size_t gRestoreLength = 0;

volatile std::sig_atomic_t gResized = 0;
Terminal* gOwner = nullptr;
struct sigaction gOldWinch {};

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction gOldActions[std::size(kRestoreSignals)];
bool gSignalsInstalled = false;

// At the close, drawing the terminal still holds back, and then the restore
// sequence, get this long each to go out.
constexpr int kCloseWaitMs = 500;
// Cancels an escape sequence the terminal may have been left inside (a
// refresh it took only part of), so the restore sequence reads as written.
constexpr char kCancel = 0x18;
// After this many empty reads, check whether the input hung up, so that a
// dead terminal cannot keep a wait spinning on its descriptor.
constexpr unsigned kReadsBetweenHangupChecks = 64;
// How long a wait's poll that found the terminal quiet stands for a read
// that finds nothing. Keys typed after it are found by the next wait's
// poll, or by a read once this has passed (a door busy with output).
constexpr std::int64_t kQuietTrustMs = 20;

void OnResize(int) {
  gResized = 1;
}

void OnFatalSignal(int sig) {
  int savedErrno = errno;
  Terminal::EmergencyRestore();
  errno = savedErrno;
  // SA_RESETHAND put the default action back: the signal ends the program
  // as it would have without this handler.
  std::raise(sig);
}

}  // namespace

Terminal::Terminal(TextScreen& screen) : screen_(screen) {
  out_.reserve(32 * 1024);
}

Terminal::~Terminal() {
  Close();
}

bool Terminal::Open(const char* path) {
  if (open_ || gOwner != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  const bool linuxConsole = term != nullptr && std::strncmp(term, "linux", 5) == 0;

  // Non-blocking: a terminal that stops reading must never stop the door.
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  termios saved{};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return false;
  }
  termios raw = saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;  // reads return at once, with what there is
  raw.c_cc[VTIME] = 0;
  // Output processing stays on: a stray message on stderr still starts its
  // lines at the left edge; the renderer itself only places the cursor.

  // Reset colours, auto-wrap back on, cursor shown in the terminal's own
  // shape, and the normal screen with its cursor back.
  std::string restore = "\x1b[0m\x1b[?7h\x1b[?25h";
  if (!linuxConsole) restore += "\x1b[0 q";
  restore += "\x1b[?1049l";
  std::memcpy(gRestoreSequence, restore.data(), restore.size());
  gRestoreLength = restore.size();
  gRestoreFd = fd;
  gSavedModes = saved;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    ::close(fd);
    gRestoreFd = -1;
    return false;
  }
  gArmed = 1;
  gOwner = this;

  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &gOldWinch);
  gResized = 0;

  inFd_ = outFd_ = fd;
  open_ = true;
  ownsTerminal_ = true;
  inputDead_ = outputDead_ = false;
  emptyReads_ = 0;
  quietSinceMs_ = -1;
  pending_.clear();
  decoder_.Reset();
  renderer_.SetCursorShapes(!linuxConsole);
  ReadSize();
  lastPumpMs_ = GetClock().MonotonicMs();
  // Alternate screen (saving the cursor), no auto-wrap.
  Send("\x1b[?1049h\x1b[?7l");
  return true;
}

void Terminal::Attach(int inFd, int outFd, int columns, int rows) {
  Close();
  inFd_ = inFd;
  outFd_ = outFd;
  if (inFd_ >= 0) ::fcntl(inFd_, F_SETFL, ::fcntl(inFd_, F_GETFL) | O_NONBLOCK);
  if (outFd_ >= 0) ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  open_ = true;
  ownsTerminal_ = false;
  inputDead_ = outputDead_ = false;
  emptyReads_ = 0;
  quietSinceMs_ = -1;
  pending_.clear();
  decoder_.Reset();
  renderer_.SetSize(columns, rows);
  lastPumpMs_ = GetClock().MonotonicMs();
}

void Terminal::Close() {
  if (!open_) return;
  if (ownsTerminal_ && gArmed) {
    // What the terminal still holds back goes first, then the restore
    // sequence, each for a bounded time; the modes come back in any case.
    SendPendingWithin(kCloseWaitMs);
    std::string restore;
    if (!pending_.empty()) restore += kCancel;
    pending_.clear();
    restore.append(gRestoreSequence, gRestoreLength);
    if (!outputDead_) Send(restore);
    SendPendingWithin(kCloseWaitMs);
    gArmed = 0;
    ::tcsetattr(gRestoreFd, TCSANOW, &gSavedModes);
  }
  pending_.clear();
  if (ownsTerminal_) {
    EmergencyRestore();  // nothing left to do unless the above could not run
    ::sigaction(SIGWINCH, &gOldWinch, nullptr);
    gRestoreFd = -1;
    gOwner = nullptr;
    ::close(inFd_);
  }
  open_ = false;
  ownsTerminal_ = false;
  inFd_ = outFd_ = -1;
  decoder_.Reset();
  renderer_.Invalidate();
}

void Terminal::ReadSize() {
  winsize ws{};
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    renderer_.SetSize(ws.ws_col, ws.ws_row);
  } else {
    renderer_.SetSize(TextScreen::kMaxColumns, TextScreen::kRows);
  }
}

void Terminal::Refresh() {
  if (!open_ || outputDead_) return;
  if (ownsTerminal_ && gResized) {
    gResized = 0;
    ReadSize();
  }
  // The renderer already counts what is pending as drawn: nothing more is
  // drawn until the terminal has taken it, and then only what changed.
  if (!SendPending()) return;
  out_.clear();
  renderer_.Render(screen_, out_);
  if (!out_.empty()) Send(out_);
}

void Terminal::Bell() {
  // A bell is no part of the picture: one the terminal is not ready for is
  // left out.
  if (open_ && !outputDead_ && pending_.empty()) Send("\a");
}

int Terminal::WriteWakeFd() const {
  return open_ && !outputDead_ && !pending_.empty() ? outFd_ : -1;
}

void Terminal::Send(std::string_view data) {
  if (!pending_.empty()) {
    pending_.append(data);
    SendPending();
    return;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(outFd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pending_.assign(data.substr(done));
      return;
    }
    outputDead_ = true;  // the terminal is gone
    return;
  }
}

bool Terminal::SendPending() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(outFd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      outputDead_ = true;
      pending_.clear();
      return true;
    }
    break;
  }
  pending_.erase(0, done);
  return pending_.empty();
}

void Terminal::SendPendingWithin(int ms) {
  // The system's own clock: a test's fake clock does not move while this
  // sleeps.
  auto steadyNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  std::int64_t deadline = steadyNow() + ms;
  while (!outputDead_ && !SendPending()) {
    std::int64_t left = deadline - steadyNow();
    if (left <= 0) return;
    pollfd p{outFd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

void Terminal::Pump() {
  if (inFd_ < 0 || inputDead_) return;
  const std::int64_t now = GetClock().MonotonicMs();
  if (quietSinceMs_ >= 0 && now - quietSinceMs_ < kQuietTrustMs) {
    // The wait's poll just found nothing to read: only time goes by.
    decoder_.TimePassed(static_cast<int>(std::min<std::int64_t>(now - lastPumpMs_, 1 << 20)));
    lastPumpMs_ = now;
    return;
  }
  quietSinceMs_ = -1;
  bool got = false;
  for (;;) {
    std::size_t room = decoder_.Room() / KeyDecoder::kMaxBytesPerInput;
    if (room == 0) break;  // the rest waits in the terminal until keys are read
    std::uint8_t buf[256];
    ssize_t n = ::read(inFd_, buf, std::min(room, sizeof buf));
    if (n > 0) {
      decoder_.Feed(buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) inputDead_ = true;
    break;
  }
  if (got) {
    emptyReads_ = 0;
  } else {
    decoder_.TimePassed(static_cast<int>(std::min<std::int64_t>(now - lastPumpMs_, 1 << 20)));
    if (++emptyReads_ >= kReadsBetweenHangupChecks) {
      emptyReads_ = 0;
      pollfd p{inFd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        inputDead_ = true;
      }
    }
  }
  lastPumpMs_ = now;
}

int Terminal::PendingKeyMs() const {
  return open_ && decoder_.Pending() ? KeyDecoder::kEscTimeoutMs : -1;
}

bool Terminal::KeyPressed() {
  if (!open_) return false;
  if (ownsTerminal_ && gResized) Refresh();
  if (!decoder_.HasKey()) Pump();
  return decoder_.HasKey();
}

std::uint8_t Terminal::ReadKey() {
  if (!KeyPressed()) return 0;
  return decoder_.TakeKey();
}

int Terminal::WakeFd() const {
  return open_ && !inputDead_ ? inFd_ : -1;
}

void Terminal::WakeFdPolled(bool readable) {
  quietSinceMs_ = readable ? -1 : GetClock().MonotonicMs();
}

void Terminal::EmergencyRestore() {
  if (!gArmed) return;
  gArmed = 0;
  int savedErrno = errno;
  std::size_t done = 0;
  while (done < gRestoreLength) {
    ssize_t n = ::write(gRestoreFd, gRestoreSequence + done, gRestoreLength - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  ::tcsetattr(gRestoreFd, TCSANOW, &gSavedModes);
  errno = savedErrno;
}

void Terminal::InstallSignalRestore() {
  if (gSignalsInstalled) return;
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], &sa, &gOldActions[i]);
  }
  gSignalsInstalled = true;
}

void Terminal::RemoveSignalRestore() {
  if (!gSignalsInstalled) return;
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], &gOldActions[i], nullptr);
  }
  gSignalsInstalled = false;
}

}  // namespace platform
