// The choice of code page 437 or UTF-8 for the caller's terminal, made as
// the visit starts, before the start-up box: the line asks and probes (see
// line/terminal_probe.h), the door waits for it, a bounded time, with the
// line pumped and the sysop's keys and the ending signals alive.
#pragma once

#include <string>

namespace door {

// Makes the choice on the port's line (nothing for a local visit or a line
// without carrier) and remembers it for the status line's help text.
void ChooseTheTerminal();
// Late answers from the terminal may correct the choice for a short while
// after it: the kit looks at each key wait, logs a correction and shows it
// in the help text.
void FollowTerminalChoice();
// For the help text: "UTF-8 probe", "CP437 setting", ...; empty for a local
// visit or before the choice.
const std::string& TerminalHelpText();
// Forgets the choice (for tests).
void ResetTerminalChoice();

}  // namespace door
