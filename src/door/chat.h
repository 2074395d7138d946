// The sysop chat: F2 on the local keyboard takes over rows 19 to 24 of both
// screens until ESC from either side.
#pragma once

#include <cstdint>

namespace door {

// Runs the whole chat.
void SysopChat();
// Moves to the next chat line and keeps the cursor inside the chat area.
void ChatNewLine(bool wrapped);
// DoorGotoXY(column, row) and DoorClearEol for each row from first to last.
void ClearLines(std::int16_t column, std::int16_t firstRow, std::int16_t lastRow);

}  // namespace door
