/*
 * Writes through LocalWrite and LocalWriteLn, then compares the shared text screen with the lines
 * the hook collected in a global vector.
 */
#include "door/local_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_screen.h"

namespace door {
namespace {

std::vector<std::string> logged;
void LogLine(std::string_view line) {
  logged.emplace_back(line);
}

TEST(LocalScreenTest, LinesGoToTheScreenAndWholeLinesToTheHook) {
  platform::Screen().Reset();
  logged.clear();
  EXPECT_EQ(SetLocalMessageHook(LogLine), nullptr);

  LocalWrite("Wait ");
  LocalWriteLn("here");
  LocalWriteLn("");
  LocalWriteLn("Next");
  LocalWrite("tail");

  EXPECT_EQ(SetLocalMessageHook(nullptr), &LogLine);
  LocalWriteLn("not logged");

  const platform::TextScreen& s = platform::Screen();
  EXPECT_EQ(s.RowText(1).substr(0, 10), "Wait here ");
  EXPECT_EQ(s.RowText(2).substr(0, 4), "    ");
  EXPECT_EQ(s.RowText(3).substr(0, 5), "Next ");
  EXPECT_EQ(s.RowText(4).substr(0, 15), "tailnot logged ");
  EXPECT_EQ(s.WhereX(), 1);  // CR LF: back to column 1 of the next row
  EXPECT_EQ(s.WhereY(), 5);
  // The hook gets the text of the LocalWriteLn call alone: row 1 reads "Wait here", yet "here" is
  // logged, and "tail", put out by LocalWrite, is not there at all.
  EXPECT_EQ(logged, (std::vector<std::string>{"here", "", "Next"}));
  platform::Screen().Reset();
}

}  // namespace
}  // namespace door
