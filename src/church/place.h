// Where in the church a scene is, in a few words, for the sysop's watch.
#pragma once

#include <string_view>

#include "church/visit.h"

namespace church {

std::string_view PlaceName(Scene scene);

}  // namespace church
