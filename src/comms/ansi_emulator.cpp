#include "comms/ansi_emulator.h"

#include <algorithm>

#include "comms/port_layer.h"
#include "pc/dos_services.h"
#include "platform/byte_runs.h"
#include "platform/display.h"
#include "platform/text_screen.h"

namespace comms {

namespace {

constexpr std::uint8_t BEL = 7;
constexpr std::uint8_t BS = 8;
constexpr std::uint8_t LF = 10;
constexpr std::uint8_t FF = 12;
constexpr std::uint8_t CR = 13;
constexpr std::uint8_t ESC = 27;

constexpr std::uint8_t ATTR_FOREGROUND = 0x0F;  // bits 0-3, bit 3 high intensity
constexpr std::uint8_t ATTR_BACKGROUND = 0xF0;  // bits 4-7, bit 7 blink
constexpr std::uint8_t ATTR_BRIGHT = 0x08;
constexpr std::uint8_t ATTR_BLINK = 0x80;
constexpr std::uint8_t ATTR_NORMAL = 0x07;  // light grey on black

// ANSI colour numbers 0..7 (black, red, green, yellow, blue, magenta, cyan,
// white) as PC colour numbers.
constexpr std::uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void DefaultClearScreen() {
  platform::Screen().ClrScr();
}

void DefaultBell() {
  platform::Tone(ANSI_BELL_HZ, ANSI_BELL_MS);
}

platform::TextScreen& Console() {
  return platform::Screen();
}

void RunClearScreenHook() {
  if (ClearScreenHook != nullptr) ClearScreenHook();
}

void RunBellHook() {
  if (BellHook != nullptr) BellHook();
}

// Exchanges foreground and background (bits 0-3 with bits 4-7) of the
// console's attribute.
void SwapAttributeHalves() {
  platform::TextScreen& con = Console();
  std::uint8_t a = con.attr();
  con.SetAttr(static_cast<std::uint8_t>((a << 4) | (a >> 4)));
}

// Shows the held sequence (without its ESC) as text: the console writes each
// character, except that a form feed clears and a BEL rings as in plain text.
void EchoSequence() {
  AnsiState& s = ansiState;
  for (int i = 0; i < s.echoLength; ++i) {
    std::uint8_t ch = s.echoBuffer[i];
    if (ch == FF) {
      RunClearScreenHook();
    } else if (ch == BEL) {
      RunBellHook();
    } else {
      Console().PutChar(ch);
    }
  }
}

// A plain character in ground state. In the window's last column the console
// wraps after writing; the cursor is put back on the cell just written (in
// the row it stands in after any scroll), so that a full-width line followed
// by CR LF does not leave an empty line. CR and BS write nothing and do not
// wrap, so there is nothing to put back.
void WritePlain(std::uint8_t ch) {
  platform::TextScreen& con = Console();
  int lastColumn = con.windowWidth();
  bool inLastColumn = con.WhereX() == lastColumn;
  con.PutChar(ch);
  if (!inLastColumn || ch == CR || ch == BS) return;
  if (holdAtLastColumn) con.GotoXY(lastColumn, std::max(1, con.WhereY() - 1));
}

// A byte that in ground state is only written into a cell: not a control
// the emulator acts on (ESC, LF, FF, BEL) nor one the console moves the
// cursor for (CR, BS). Looked up in one step; runs of text are scanned
// for sixteen at a time (platform::RunLength).
constexpr platform::RunKind MakePlainGlyphs() {
  platform::RunKind kind;
  for (int b = 0; b < 256; ++b) {
    const auto ch = static_cast<std::uint8_t>(b);
    kind.in[b] = platform::TextScreen::IsGlyph(ch) && ch != ESC && ch != FF;
  }
  return kind;
}
constexpr platform::RunKind kPlainGlyphs = MakePlainGlyphs();
static_assert(kPlainGlyphs.TakesPrintables());
bool IsPlainGlyph(std::uint8_t ch) {
  return kPlainGlyphs.in[ch];
}

// A line feed scrolls in a blank line in black: the background and blink
// bits are off while the console moves down, then come back.
void WriteLineFeed() {
  platform::TextScreen& con = Console();
  std::uint8_t saved = con.attr();
  con.SetAttr(saved & ATTR_FOREGROUND);
  con.PutChar(LF);
  con.SetAttr(saved);
}

// A cursor move: a target below 1 becomes 1; a target beyond the window's
// right or bottom edge leaves the cursor where it is (the console ignores it).
void MoveCursor(int column, int row) {
  Console().GotoXY(std::max(1, column), std::max(1, row));
}

// Clears columns a to b of the cursor's row. Clearing up to the right edge is
// done with clear-to-end-of-line, never with a blank in the window's last
// column, which would wrap the cursor and scroll the window at its bottom.
void ClearColumns(int a, int b) {
  platform::TextScreen& con = Console();
  con.GotoXY(a, con.WhereY());
  if (b == ansiState.screenWidth || b >= con.windowWidth()) {
    con.ClrEol();
    return;
  }
  for (int column = a; column <= b; ++column) con.PutChar(' ');
}

// Clears from (x1, y1) to (x2, y2) in reading order; rows below the window
// are skipped. The cursor comes back to where it was.
void ClearRegion(int x1, int y1, int x2, int y2) {
  AnsiState& s = ansiState;
  platform::TextScreen& con = Console();
  int column = con.WhereX();
  int row = con.WhereY();
  int lastRow = con.windowHeight();
  con.GotoXY(x1, y1);
  if (s.reverse) SwapAttributeHalves();
  if (y1 == y2) {
    if (y1 <= lastRow) ClearColumns(x1, x2);
  } else {
    if (y1 <= lastRow) ClearColumns(x1, s.screenWidth);
    for (int y = y1 + 1; y <= y2 - 1 && y <= lastRow; ++y) {
      con.GotoXY(1, y);
      ClearColumns(1, s.screenWidth);
    }
    if (y2 <= lastRow) {
      con.GotoXY(1, y2);
      ClearColumns(1, x2);
    }
  }
  con.GotoXY(column, row);
  if (s.reverse) SwapAttributeHalves();
}

// Clear to end of line; the cursor stays.
void ClearToEndOfLine() {
  bool reverse = ansiState.reverse;
  if (reverse) SwapAttributeHalves();
  Console().ClrEol();
  if (reverse) SwapAttributeHalves();
}

// One parameter of ESC [ ... m applied to the console's attribute.
void ApplyAttribute(std::uint16_t v) {
  AnsiState& s = ansiState;
  platform::TextScreen& con = Console();
  if (s.reverse) SwapAttributeHalves();
  std::uint8_t fg = con.attr() & ATTR_FOREGROUND;
  std::uint8_t bg = con.attr() & ATTR_BACKGROUND;
  if (v == 0) {
    con.SetAttr(ATTR_NORMAL);
    s.reverse = false;
    s.bold = false;
    s.blink = false;
  } else if (v == 1 || v == 4) {
    s.bold = true;
  } else if (v == 5 || v == 6) {
    s.blink = true;
  } else if (v == 7) {
    s.reverse = true;
  } else if (v == 8) {
    con.SetAttr(0);
  } else if (v == 27) {
    s.reverse = false;
  } else if (v >= 30 && v <= 37) {
    con.SetAttr(static_cast<std::uint8_t>(bg + kPcColour[v - 30]));
  } else if (v >= 40 && v <= 47) {
    con.SetAttr(static_cast<std::uint8_t>(fg + kPcColour[v - 40] * 16));
  }
  if (s.reverse) {
    SwapAttributeHalves();
    if (maskBlinkWhenReversed) con.SetAttr(con.attr() & ~ATTR_BLINK);
  }
  if (s.bold) con.SetAttr(con.attr() | ATTR_BRIGHT);
  if (s.blink) con.SetAttr(con.attr() | ATTR_BLINK);
}

// Appends the decimal digits of value (at most 2 digits are ever needed;
// longer values are written in full as far as the buffer goes).
int AppendDecimal(std::uint8_t* out, int at, int value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 10);
  while (n > 0 && at < ANSI_REPLY_MAX) out[at++] = static_cast<std::uint8_t>(digits[--n]);
  return at;
}

// The answer to ESC [ 6 n: ESC [ row ; column R, to the reply port, one byte
// per call, stopping at the first failed send.
void SendCursorPositionReport() {
  AnsiState& s = ansiState;
  if (s.replyPort == nullptr || PortReplyPutChar == nullptr) return;
  platform::TextScreen& con = Console();
  std::uint8_t reply[ANSI_REPLY_MAX];
  int length = 0;
  reply[length++] = ESC;
  reply[length++] = '[';
  length = AppendDecimal(reply, length, con.WhereY());
  if (length < ANSI_REPLY_MAX) reply[length++] = ';';
  length = AppendDecimal(reply, length, con.WhereX());
  if (length < ANSI_REPLY_MAX) reply[length++] = 'R';
  PortError = PORT_OK;
  for (int i = 0; i < length && PortError == PORT_OK; ++i) PortReplyPutChar(s.replyPort, reply[i]);
}

// Turns the parameter texts into values and applies the defaults of the
// final character.
void ComputeParameters(std::uint8_t final) {
  AnsiState& s = ansiState;
  for (int i = 0; i < ANSI_PARAM_COUNT; ++i) {
    if (s.paramLength[i] == 0) {
      s.paramValue[i] = 1;
      s.paramMissing[i] = true;
      continue;
    }
    std::uint32_t value = 0;
    for (int d = 0; d < s.paramLength[i]; ++d) value = value * 10 + (s.paramText[i][d] - '0');
    s.paramValue[i] = static_cast<std::uint16_t>(value & 0xFFFF);
  }
  std::uint16_t& n = s.paramValue[0];
  switch (final) {
    case 'J':
    case 'K':
      if (s.paramMissing[0]) n = standardEraseDefault ? 0 : 2;
      break;
    case 'A':
    case 'B':
    case 'C':
    case 'D':
      if (n == 0) n = 1;
      break;
    case 'm':
      if (s.paramMissing[0]) n = 0;
      break;
    default: break;
  }
}

void Dispatch(std::uint8_t final) {
  AnsiState& s = ansiState;
  platform::TextScreen& con = Console();
  int n = s.paramValue[0];
  int p2 = s.paramValue[1];
  int column = con.WhereX();
  int row = con.WhereY();
  switch (final) {
    case 'A': MoveCursor(column, row - n); break;  // CUU: cursor up
    case 'B': MoveCursor(column, row + n); break;  // CUD: cursor down
    case 'C': MoveCursor(column + n, row); break;  // CUF: cursor forward
    case 'D': MoveCursor(column - n, row); break;  // CUB: cursor back
    case 'H':                                      // CUP: cursor position
    case 'f':                                      // HVP: same
      MoveCursor(p2, n);
      break;
    case 'J':  // ED: erase in display
      if (n == 0) {
        ClearRegion(column, row, s.screenWidth, s.screenHeight);
      } else if (n == 1) {
        ClearRegion(1, 1, column, row);
      } else if (n == 2) {
        RunClearScreenHook();
      }
      break;
    case 'K':  // EL: erase in line
      if (n == 0) {
        ClearToEndOfLine();
      } else if (n == 1) {
        ClearRegion(1, row, column, row);
      } else if (n == 2) {
        ClearRegion(1, row, s.screenWidth, row);
      }
      break;
    case 'h':  // SM: set mode (text mode select)
    case 'l':  // RM: reset mode, handled alike
      if (ignoreModeChanges) break;
      if (n <= platform::kCo80) {
        con.SetMode(n);
        s.screenWidth = n <= platform::kCo40 ? 40 : 80;
      }
      break;
    case 'm':  // SGR: select graphic rendition, each parameter in turn
      for (int i = 0; i < s.paramIndex && i < ANSI_PARAM_COUNT; ++i)
        ApplyAttribute(s.paramValue[i]);
      break;
    case 'n':  // DSR: device status report; 6 asks for the cursor position
      if (n == 6) SendCursorPositionReport();
      break;
    case 's':  // SCP: save cursor position
      s.savedColumn = static_cast<std::uint8_t>(column);
      s.savedRow = static_cast<std::uint8_t>(row);
      break;
    case 'u':  // RCP: restore cursor position
      con.GotoXY(s.savedColumn, s.savedRow);
      break;
    default:  // not understood: shown as text
      EchoSequence();
      break;
  }
}

// A character after ESC [ (states 2, 3 and 4).
void ParseControlSequence(std::uint8_t ch) {
  AnsiState& s = ansiState;
  if (ch >= '0' && ch <= '9') {
    int i = s.paramIndex - 1;
    if (s.paramLength[i] < ANSI_PARAM_DIGITS) s.paramText[i][s.paramLength[i]++] = ch;
    s.parseState = ANSI_NUMBER;
  } else if (ch == '=' || ch == '?') {
    // Private-mode markers: kept in the echo, otherwise ignored.
  } else if (ch == ';') {
    if (s.parseState == ANSI_SEPARATOR) return;  // two separators in a row count as one
    s.parseState = ANSI_SEPARATOR;
    ++s.paramIndex;
    if (s.paramIndex > ANSI_PARAM_COUNT) {
      EchoSequence();
      AnsiResetParser();
    }
  } else {
    ComputeParameters(ch);
    Dispatch(ch);
    AnsiResetParser();
  }
}

// A colour change as the kit sends them, ESC [ n ; ... m, whole at text
// and met in ground state: carried out as AnsiShowChar carries it out a
// byte at a time (the same attributes applied in the same order, the
// parameters' values left as the final character leaves them), without
// going through the parser's states. Only the plain form: one to
// ANSI_PARAM_COUNT parameters of one to ANSI_PARAM_DIGITS digits each,
// single separators. The bytes it took, or 0 for anything else, which
// then goes byte by byte.
std::size_t TakeColourSequence(const std::uint8_t* text, std::size_t n) {
  if (n < 4 || text[0] != ESC || text[1] != '[') return 0;
  std::uint16_t values[ANSI_PARAM_COUNT];
  int count = 0;
  std::size_t j = 2;
  for (;;) {
    std::uint32_t value = 0;
    int digits = 0;
    while (j < n && digits < ANSI_PARAM_DIGITS && text[j] >= '0' && text[j] <= '9') {
      value = value * 10 + (text[j] - '0');
      ++digits;
      ++j;
    }
    if (digits == 0 || j == n || count == ANSI_PARAM_COUNT) return 0;
    values[count++] = static_cast<std::uint16_t>(value & 0xFFFF);
    if (text[j] == 'm') break;
    if (text[j] != ';') return 0;
    ++j;
  }
  AnsiState& s = ansiState;
  for (int i = 0; i < ANSI_PARAM_COUNT; ++i) s.paramValue[i] = i < count ? values[i] : 1;
  for (int i = 0; i < count; ++i) ApplyAttribute(values[i]);
  return j + 1;
}

}  // namespace

AnsiState ansiState;
AnsiHook ClearScreenHook = DefaultClearScreen;
AnsiHook BellHook = DefaultBell;

void AnsiResetParser() {
  AnsiState& s = ansiState;
  s.parseState = ANSI_GROUND;
  s.paramIndex = 1;
  for (int i = 0; i < ANSI_PARAM_COUNT; ++i) {
    s.paramLength[i] = 0;
    s.paramMissing[i] = false;
  }
  s.echoLength = 0;
}

void AnsiInit() {
  ansiState = AnsiState{};
  AnsiResetParser();
  ClearScreenHook = DefaultClearScreen;
  BellHook = DefaultBell;
}

void AnsiSetReplyPort(PortRecord* port) {
  ansiState.replyPort = port;
}

namespace {

// Any byte AnsiShowChar does not write as a plain character: a control in
// ground state, or a byte of an escape sequence. Out of line, so that a
// plain character's way through AnsiShowChar stays short.
[[gnu::noinline]] void ShowOtherByte(std::uint8_t ch) {
  AnsiState& s = ansiState;
  if (s.echoLength < ANSI_ECHO_MAX) s.echoBuffer[s.echoLength++] = ch;
  switch (s.parseState) {
    case ANSI_GROUND:
      switch (ch) {
        case ESC: s.parseState = ANSI_ESCAPE; break;
        case LF: WriteLineFeed(); break;
        case FF: RunClearScreenHook(); break;
        case BEL: RunBellHook(); break;
        default: WritePlain(ch); break;  // CR, BS: plain characters took the path above
      }
      s.echoLength = 0;
      break;
    case ANSI_ESCAPE:
      if (ch == '[') {
        s.parseState = ANSI_CSI;
      } else {
        // Not a control sequence: the character is shown, the ESC is not.
        EchoSequence();
        AnsiResetParser();
      }
      break;
    case ANSI_CSI:
    case ANSI_SEPARATOR:
    case ANSI_NUMBER: ParseControlSequence(ch); break;
  }
}

}  // namespace

void AnsiShowChar(PortRecord* port, std::uint8_t ch) {
  AnsiState& s = ansiState;
  s.replyPort = port;
  if (s.parseState == ANSI_GROUND && IsPlainGlyph(ch)) {
    // The common case first: a plain character, which ground state writes
    // and forgets (the echo buffer stays empty), the cursor holding on the
    // window's last column as WritePlain holds it.
    static_assert(holdAtLastColumn);
    Console().WriteHeldGlyph(ch);
    return;
  }
  ShowOtherByte(ch);
}

void AnsiShowRun(PortRecord* port, const std::uint8_t* text, std::size_t n,
                 platform::PrintableSpan known) {
  AnsiState& s = ansiState;
  s.replyPort = port;
  std::size_t i = 0;
  while (i < n) {
    if (s.parseState == ANSI_GROUND) {
      if (text[i] == ESC) {
        if (const std::size_t taken = TakeColourSequence(text + i, n - i); taken > 0) {
          i += taken;
          continue;
        }
      } else {
        // Plain characters, CR and LF as AnsiShowChar takes them in ground
        // state (where the echo buffer is empty and stays so), in one go:
        // the cursor holds on the window's last column as WritePlain holds
        // it, and an LF's new line has the background and blink bits off as
        // WriteLineFeed gives it. Every printable is a plain character.
        static_assert(holdAtLastColumn);
        platform::TextScreen& con = Console();
        const std::size_t taken = con.WriteHeldText(text + i, n - i, known.Within(i, n - i),
                                                    kPlainGlyphs, con.attr() & ATTR_FOREGROUND);
        if (taken > 0) {
          i += taken;
          continue;
        }
      }
    }
    // Controls, and every byte of other escape sequences, one at a time.
    AnsiShowChar(port, text[i++]);
  }
}

void SelectLocalTextMode() {
  int startMode = pc::Services().startupVideoMode;
  bool monochrome = startMode == platform::kBw80 || startMode == platform::kMono;
  platform::Screen().SetMode(monochrome ? platform::kBw80 : platform::kCo80);
}

}  // namespace comms
