#pragma once

#include "base/ini_file.h"
#include "base/settings.h"

namespace drv {

// [ServerHost] as the file has it, with what it lacks told apart from what it holds: a
// file caught half-written must not move the link to the defaults.
struct ServerHostReading {
  bool section_found = false;
  bool address_found = false;
  bool port_found = false;
  ServerHostSettings host;  // the defaults stand for what is missing
};

ServerHostReading ReadServerHostSection(const IniFile& ini);

// A port a connection can be made to.
constexpr bool PortInRange(int32_t port) { return port >= 1 && port <= 65535; }

}  // namespace drv
