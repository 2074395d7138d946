// The local screen and keyboard on a Unix terminal.
//
// TerminalRenderer turns the text screen into terminal output: it keeps a
// copy of what it drew and sends only the cells that changed, in runs, with
// the fewest attribute changes, as UTF-8 glyphs of code page 437 and the 16
// PC colours (bright foregrounds as SGR 90-97). The blink bit is shown as
// blinking text (SGR 5), because blinking is what a PC's video BIOS leaves
// that bit meaning; backgrounds therefore have 8 colours. Monochrome modes
// are drawn in the terminal's own colours with bold for the intensity bit,
// reverse video for dark-on-light attributes (70h), and a blank for cells
// with neither foreground nor background bits (00h, 08h), which the PC
// hides. The 40-column modes use the left 40 columns.
//
// Terminal puts a renderer and a KeyDecoder on a terminal descriptor. It
// uses /dev/tty, not stdin/stdout: the controlling terminal is the sysop's
// screen even when standard input and output are redirected or carry the
// caller's line, and a process without one (a run under a BBS, a service)
// gets no terminal and runs headless instead of drawing into a pipe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/display.h"
#include "platform/key_decoder.h"
#include "platform/keyboard.h"
#include "platform/text_screen.h"

namespace platform {

class TerminalRenderer {
 public:
  // The terminal's size in cells; the next Render redraws everything.
  void SetSize(int columns, int rows);
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Whether the cursor shape is sent (DECSCUSR). Off for the Linux console,
  // which reads that sequence as a keyboard LED command.
  void SetCursorShapes(bool on) { cursorShapes_ = on; }
  // Makes the next Render a full redraw.
  void Invalidate() { valid_ = false; }

  // Appends to out what takes the terminal from the last drawn state to the
  // screen's; nothing when nothing changed. The first Render, and the first
  // after SetSize, Invalidate or a change of text mode, clears and draws all.
  void Render(const TextScreen& screen, std::string& out);

 private:
  // The terminal's drawing state: colours as SGR colour indexes (-1: the
  // terminal's default) and the flags.
  struct Pen {
    std::int8_t fg = -1;
    std::int8_t bg = -1;
    bool bold = false;
    bool reverse = false;
    bool blink = false;
    bool operator==(const Pen&) const = default;
  };
  static Pen PenFor(std::uint8_t attr, bool monochrome);
  void SetPen(const Pen& pen, std::string& out);
  void MoveTo(int column, int row, std::string& out);
  void PutCell(const Cell& cell, std::string& out);

  static constexpr int kCells = TextScreen::kMaxColumns * TextScreen::kRows;
  std::array<Cell, kCells> drawn_{};
  bool valid_ = false;
  int drawnMode_ = -1;
  int columns_ = 80;
  int rows_ = 25;
  bool cursorShapes_ = true;
  bool monochrome_ = false;  // of the screen being rendered

  Pen pen_;
  bool penKnown_ = false;
  int x_ = 0, y_ = 0;     // terminal cursor, 1-based; 0: not known
  int cursorShown_ = -1;  // 1 shown, 0 hidden, -1 not known
  int cursorShape_ = -1;  // the DECSCUSR value sent last
};

class Terminal : public Display, public Keyboard {
 public:
  explicit Terminal(TextScreen& screen = Screen());
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Takes over the terminal at path: raw mode (no echo, no line editing, no
  // signals from Ctrl-C and friends), non-blocking, the alternate screen, no
  // auto-wrap, and readies the emergency restore. Returns false, changing nothing,
  // when path is no terminal (no controlling terminal: run headless), when
  // TERM is "dumb", or when another Terminal holds a terminal already.
  bool Open(const char* path = "/dev/tty");
  // Uses the given descriptors as they are, changing no terminal modes, for
  // tests and for a screen sent down a pipe. Both are set non-blocking.
  void Attach(int inFd, int outFd, int columns = 80, int rows = 25);
  // Restores what Open changed (modes, cursor, colours, leaves the
  // alternate screen) and closes the terminal. Safe to call again. Drawing
  // the terminal still holds back gets a short while to go first; a
  // terminal that takes nothing at all still gets its modes back.
  void Close();
  bool isOpen() const { return open_; }

  // Display. A resize of the terminal (SIGWINCH) makes the next Refresh a
  // full redraw; KeyPressed runs that redraw, so it comes even when the
  // screen itself did not change.
  //
  // The terminal is written without blocking: what it does not take (a
  // stalled ssh session, a console stopped with Ctrl-S, a pty nobody reads)
  // is kept, and nothing more is drawn until it has gone; the next Refresh
  // after that draws what changed meanwhile. The screen stays the model the
  // whole time, so the picture comes back whole, and the door is never held
  // up by the sysop's terminal.
  void Refresh() override;
  void Bell() override;
  bool Behind() const override { return !pending_.empty(); }
  int WriteWakeFd() const override;

  // Keyboard: reads what the terminal sent without blocking.
  bool KeyPressed() override;
  std::uint8_t ReadKey() override;
  int WakeFd() const override;
  // A poll that found the terminal quiet is trusted for a moment: the key
  // loop's passes right after a wait read nothing, so an idle door makes
  // no read() that finds nothing.
  void WakeFdPolled(bool readable) override;
  int PendingKeyMs() const override;

  int columns() const { return renderer_.columns(); }
  int rows() const { return renderer_.rows(); }

  // Async-signal-safe: puts the terminal back as Open found it (one write of
  // a prebuilt sequence and tcsetattr of the saved modes). Does nothing when
  // no terminal is open or it was restored already.
  static void EmergencyRestore();
  // Optional: handlers for SIGTERM, SIGHUP, SIGINT and SIGQUIT that run
  // EmergencyRestore and then let the signal take its default action.
  // Separate from Open, for a program that handles these itself.
  static void InstallSignalRestore();
  // Puts back the handlers that were in place before InstallSignalRestore.
  static void RemoveSignalRestore();

 private:
  void Pump();
  // Hands data to the terminal, keeping what it does not take in pending_.
  void Send(std::string_view data);
  // Hands pending_ to the terminal; true when nothing is left.
  bool SendPending();
  // Waits up to ms for pending_ to go (at the close only).
  void SendPendingWithin(int ms);
  void ReadSize();

  TextScreen& screen_;
  TerminalRenderer renderer_;
  KeyDecoder decoder_;
  std::string out_;
  std::string pending_;  // drawn, not yet taken by the terminal
  int inFd_ = -1;
  int outFd_ = -1;
  bool open_ = false;
  bool ownsTerminal_ = false;  // opened by Open (not attached)
  bool inputDead_ = false;
  bool outputDead_ = false;
  unsigned emptyReads_ = 0;
  std::int64_t lastPumpMs_ = 0;
  std::int64_t quietSinceMs_ = -1;  // a wait's poll found no input then; -1: not known
};

}  // namespace platform
