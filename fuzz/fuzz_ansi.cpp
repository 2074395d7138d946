// Feeds arbitrary bytes through the local ANSI emulator. The first four bytes
// choose the console window (left, width, top, height), the fifth whether a
// caller's port is given; the rest is the stream. After every byte the cursor
// must be inside the window, the parser's buffers within their bounds and any
// cursor position report well formed and true; at the end no cell outside
// the window may have changed. The same stream is then shown again in runs
// (AnsiShowRun, each run told where its first printables are, as the kit's
// scan tells it) and must leave the same screen, parser and reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comms/ansi_emulator.h"
#include "comms/port_layer.h"
#include "platform/text_screen.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

void NoBell() {}

std::uint8_t reply[64];
std::size_t replyLength = 0;
// Every report of the stream, in order, kept to compare the two showings.
std::string allReplies;

// Off while runs are shown: a run may send several reports, which are
// compared whole instead.
bool replyByReply = true;

void KeepReply(comms::PortRecord* /*port*/, std::uint8_t ch) {
  allReplies += static_cast<char>(ch);
  if (!replyByReply) return;
  Check(replyLength < comms::ANSI_REPLY_MAX, "position report longer than 8 bytes");
  reply[replyLength++] = ch;
}

// The screen as the case starts: every cell '.' in 0x42, the window set.
void Prepare(int left, int top, int right, int bottom) {
  platform::TextScreen& con = platform::Screen();
  con.Reset();
  comms::AnsiInit();
  comms::BellHook = NoBell;
  comms::PortReplyPutChar = KeepReply;
  for (int y = 1; y <= platform::TextScreen::kRows; ++y) {
    for (int x = 1; x <= platform::TextScreen::kMaxColumns; ++x) con.WriteCell(x, y, '.', 0x42);
  }
  con.SetWindow(left, top, right, bottom);
  allReplies.clear();
}

// Reads a decimal number at reply[at]; returns -1 when there is none.
int ReadNumber(std::size_t& at) {
  int value = -1;
  while (at < replyLength && reply[at] >= '0' && reply[at] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (reply[at] - '0');
    ++at;
  }
  return value;
}

void CheckReply(const platform::TextScreen& con) {
  Check(replyLength >= 6 && reply[0] == 0x1B && reply[1] == '[', "position report prefix");
  std::size_t at = 2;
  int row = ReadNumber(at);
  Check(at < replyLength && reply[at] == ';', "position report separator");
  ++at;
  int column = ReadNumber(at);
  Check(at + 1 == replyLength && reply[at] == 'R', "position report end");
  Check(row == con.WhereY() && column == con.WhereX(), "position report names the cursor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  platform::TextScreen& con = platform::Screen();
  const int left = 1 + data[0] % 80;
  const int right = left + data[1] % (81 - left);
  const int top = 1 + data[2] % 25;
  const int bottom = top + data[3] % (26 - top);
  Prepare(left, top, right, bottom);
  Check(con.windowLeft() == left && con.windowBottom() == bottom, "window taken");
  static comms::PortRecord port{};
  comms::PortRecord* caller = (data[4] & 1) ? &port : nullptr;
  const platform::TextScreen before = con;

  for (std::size_t i = 5; i < size; ++i) {
    replyLength = 0;
    comms::AnsiShowChar(caller, data[i]);
    Check(con.WhereX() >= 1 && con.WhereX() <= right - left + 1, "cursor column in the window");
    Check(con.WhereY() >= 1 && con.WhereY() <= bottom - top + 1, "cursor row in the window");
    Check(con.cursorColumn() >= left && con.cursorColumn() <= right, "absolute cursor column");
    Check(con.cursorRow() >= top && con.cursorRow() <= bottom, "absolute cursor row");
    const comms::AnsiState& s = comms::ansiState;
    Check(s.parseState <= comms::ANSI_NUMBER, "parser state");
    Check(s.echoLength <= comms::ANSI_ECHO_MAX, "echo buffer bound");
    Check(s.paramIndex >= 1 && s.paramIndex <= comms::ANSI_PARAM_COUNT, "parameter index");
    for (int p = 0; p < comms::ANSI_PARAM_COUNT; ++p) {
      Check(s.paramLength[p] <= comms::ANSI_PARAM_DIGITS, "parameter digits bound");
    }
    Check(s.parseState != comms::ANSI_GROUND || s.echoLength == 0, "echo empty in ground state");
    Check(s.screenWidth == 80 && s.screenHeight == 25, "screen size unchanged");
    Check(caller != nullptr || replyLength == 0, "no position report without a port");
    if (replyLength > 0) CheckReply(con);
  }

  Check(con.windowLeft() == left && con.windowTop() == top && con.windowRight() == right &&
            con.windowBottom() == bottom,
        "window unchanged");
  for (int y = 1; y <= platform::TextScreen::kRows; ++y) {
    for (int x = 1; x <= platform::TextScreen::kMaxColumns; ++x) {
      bool inside = x >= left && x <= right && y >= top && y <= bottom;
      if (!inside) Check(con.CellAt(x, y) == before.CellAt(x, y), "cell outside the window kept");
    }
  }

  // Again in runs: the run lengths come from the stream's own bytes.
  const platform::TextScreen byByte = con;
  const comms::AnsiState stateByByte = comms::ansiState;
  const std::string repliesByByte = allReplies;
  Prepare(left, top, right, bottom);
  replyByReply = false;
  std::size_t i = 5;
  while (i < size) {
    const std::size_t k =
        std::min<std::size_t>(size - i, 1 + (data[i] ^ data[(i * 7) % size]) % 90);
    platform::PrintableSpan known;
    while (known.from < k && data[i + known.from] < 0x20) ++known.from;
    known.to = known.from;
    while (known.to < k && data[i + known.to] >= 0x20) ++known.to;
    comms::AnsiShowRun(caller, data + i, k, known);
    i += k;
  }
  for (int y = 1; y <= platform::TextScreen::kRows; ++y) {
    for (int x = 1; x <= platform::TextScreen::kMaxColumns; ++x) {
      Check(con.CellAt(x, y) == byByte.CellAt(x, y), "runs show the cells bytes one by one show");
    }
  }
  Check(con.cursorColumn() == byByte.cursorColumn() && con.cursorRow() == byByte.cursorRow() &&
            con.attr() == byByte.attr(),
        "runs leave the cursor and attribute bytes one by one leave");
  const comms::AnsiState& s = comms::ansiState;
  Check(s.parseState == stateByByte.parseState && s.echoLength == stateByByte.echoLength &&
            s.paramIndex == stateByByte.paramIndex && s.reverse == stateByByte.reverse &&
            s.bold == stateByByte.bold && s.blink == stateByByte.blink,
        "runs leave the parser as bytes one by one leave it");
  Check(allReplies == repliesByByte, "runs send the reports bytes one by one send");
  replyByReply = true;
  return 0;
}
