/*
 * Keeps one shared answer set, reset in place so references stay valid.
 */
#include "pc/dos_services.h"

namespace pc {

namespace {
DosServices services;
}

DosServices& Services() {
  return services;
}

void ResetServices() {
  services = DosServices{};
}

}  // namespace pc
