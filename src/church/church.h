// The MurkVale Church module: the whole visit of one caller, from the
// door's start-up to the way out. The program entry runs RunChurch and
// then the door's shut-down.
#pragma once

namespace church {

// Stores the module's name and version in the door kit, starts the door,
// loads the caller's record and plays the church until one of its ways out.
// Returns normally on every way out; every other end is a program stop.
void RunChurch();

}  // namespace church
