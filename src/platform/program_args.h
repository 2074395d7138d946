// The program's command line as the runtime offered it: a count and the
// arguments by number, argument 0 being the program itself.
#pragma once

#include <string>
#include <vector>

namespace platform {

void SetProgramArgs(int argc, char** argv);
void SetProgramArgs(std::vector<std::string> args);
// Number of arguments after the program name.
int ParamCount();
// Argument i (0 = the program); empty when there is no such argument.
std::string ParamStr(int i);

}  // namespace platform
