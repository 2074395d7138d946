// The kit's messages for the sysop: text written to the local screen only,
// never to the caller.
#pragma once

#include <string_view>

namespace door {

// Writes text at the local cursor, in the current window and attribute.
void LocalWrite(std::string_view text);
// Writes text and a line end (CR LF), then passes the text to the
// localMessageHook, if one is set.
void LocalWriteLn(std::string_view text);

// Called with the text of every LocalWriteLn (without the line end), so that
// the kit's local messages can be kept in a log. nullptr for none.
using LocalMessageHook = void (*)(std::string_view line);
extern LocalMessageHook localMessageHook;
// Installs a hook and returns the one it replaces, so a user can put it back.
LocalMessageHook SetLocalMessageHook(LocalMessageHook hook);

}  // namespace door
