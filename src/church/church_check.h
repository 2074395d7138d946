// mchurch --check DIR [NODE]: the whole set-up check, the church's own
// files in the current directory added to what the door kit looks at in the
// host game's directory (door/setup_check.h). Nothing is changed.
#pragma once

#include <string>

#include "door/setup_check.h"

namespace church {

// The church's files in the current directory: MCHURCH.DAT and
// MRKPOOR.POT (there, readable and writable, holding what the church reads
// from them), LOGNOW.TXT (there; a link or not, and where it leads), the
// lock file when there, and that the directory lets the door create,
// replace and lock files. hostDirectory is DIR as the door builds it.
void CheckChurchFiles(const std::string& hostDirectory, door::SetupReport& report);

// The whole check for DIR and, when not empty, NODE. Returns the report.
door::SetupReport RunSetupCheck(const std::string& directory, const std::string& nodeText);

}  // namespace church
