/*
 * Keeps one shared DosServices, reset in place so references stay valid.
 */
#include "platform/dos_services.h"

namespace platform {

namespace {
DosServices services;
}

DosServices& Services() {
  return services;
}

void ResetServices() {
  services = DosServices{};
}

}  // namespace platform
