// Shows a fixed test picture on the local terminal: a box in the PC's line
// characters, the sixteen colours, a few code page 437 symbols and a status
// row, then waits for a key and prints which key bytes it read.
//
//   screen_demo [timeout_ms]
//
// Exit code 0 after a key or the timeout, 1 when there is no terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/keyboard.h"
#include "platform/terminal.h"
#include "platform/text_screen.h"
#include "platform/wait.h"

namespace {

using platform::TextScreen;

void Text(TextScreen& s, int column, int row, std::uint8_t attr, const std::string& text) {
  for (char c : text) s.WriteCell(column++, row, static_cast<std::uint8_t>(c), attr);
}

void DrawPicture(TextScreen& s) {
  constexpr int kBoxWidth = 30;
  constexpr std::uint8_t kFrame = 0x0B;  // bright cyan on black
  const std::string line(kBoxWidth - 2, '\xC4');
  Text(s, 1, 1, kFrame, "\xDA" + line + "\xBF");
  Text(s, 1, 2, kFrame, "\xB3");
  Text(s, 2, 2, 0x0F, " MurkVale screen test");
  Text(s, kBoxWidth, 2, kFrame, "\xB3");
  Text(s, 1, 3, kFrame, "\xB3");
  Text(s, 2, 3, 0x0E, " \x01 \x10 \x1E \xB0\xB1\xB2\xDB \x82 \x9C \xAB");
  Text(s, kBoxWidth, 3, kFrame, "\xB3");
  Text(s, 1, 4, kFrame, "\xC0" + line + "\xD9");

  Text(s, 1, 6, 0x07, "Colours:");
  const char* digits = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) s.WriteCell(10 + i, 6, static_cast<std::uint8_t>(digits[i]), i);
  Text(s, 1, 7, 0x07, "Backgrounds:");
  for (int i = 0; i < 8; ++i) {
    s.WriteCell(14 + i, 7, static_cast<std::uint8_t>(digits[i]),
                static_cast<std::uint8_t>(i << 4 | 0x0F));
  }
  Text(s, 1, 8, 0x8C, "Blinking red");

  std::string status = " screen_demo: press a key";
  status.resize(TextScreen::kMaxColumns, ' ');
  Text(s, 1, TextScreen::kRows, 0x5E, status);  // yellow on magenta

  s.GotoXY(5, 10);
}

}  // namespace

int main(int argc, char** argv) {
  long timeoutMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;

  TextScreen& screen = platform::Screen();
  DrawPicture(screen);

  platform::Terminal terminal;
  if (!terminal.Open()) {
    std::fprintf(stderr, "screen_demo: no terminal to draw on\n");
    return 1;
  }
  platform::Terminal::InstallSignalRestore();
  platform::SetDisplay(&terminal);
  platform::SetKeyboard(&terminal);

  platform::Clock& clock = platform::GetClock();
  const std::int64_t end = clock.MonotonicMs() + timeoutMs;
  bool gotKey = false;
  while (!(gotKey = terminal.KeyPressed())) {
    std::int64_t left = timeoutMs < 0 ? 100 : end - clock.MonotonicMs();
    if (left <= 0) break;
    // Short waits, so that a lone Escape is told from a sequence in time.
    platform::WaitForInput(static_cast<int>(left < 20 ? left : 20));
  }
  std::string keys;
  if (gotKey) {
    std::uint8_t k = terminal.ReadKey();
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", k);
    keys = buf;
    if (k == 0) {
      std::snprintf(buf, sizeof buf, " %02X", terminal.ReadKey());
      keys += buf;
    }
  }

  platform::SetKeyboard(nullptr);
  platform::SetDisplay(nullptr);
  terminal.Close();
  platform::Terminal::RemoveSignalRestore();
  if (gotKey) {
    std::printf("screen_demo key: %s\n", keys.c_str());
  } else {
    std::printf("screen_demo timeout\n");
  }
  return 0;
}
