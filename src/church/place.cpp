/*
 * Maps each scene to a fixed phrase, and scenes that differ only in flow, such as both hall forms,
 * share one.
 */
#include "church/place.h"

namespace church {

std::string_view PlaceName(Scene scene) {
  switch (scene) {
    case Scene::kEntrance:
    case Scene::kDailyCheck: return "the entrance";
    case Scene::kHallFirst:
    case Scene::kHall: return "the hall";
    case Scene::kAltar: return "the altar";
    case Scene::kCandle: return "the candles";
    case Scene::kBank: return "the bank";
    case Scene::kUltraEvent: return "fighting the orc";
    case Scene::kTurnBack:
    case Scene::kTurnedAway:
    case Scene::kRanAway:
    case Scene::kLeaveHall:
    case Scene::kEnded: return "leaving";
  }
  // Catches any value without a case; having no default label lets compilers warn about an
  // unhandled scene.
  return "the church";
}

}  // namespace church
