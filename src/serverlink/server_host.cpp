/*
 * Reads Address and Port of [ServerHost] over the ServerHostSettings defaults, recording
 * separately whether the section and each key were present.
 */
#include "serverlink/server_host.h"

namespace drv {

ServerHostReading ReadServerHostSection(const IniFile& ini) {
  ServerHostReading reading;
  reading.section_found = !ini.Keys("ServerHost").empty();
  reading.address_found = ini.Find("ServerHost", "Address").has_value();
  reading.port_found = ini.Find("ServerHost", "Port").has_value();
  reading.host.Address = ini.ReadString("ServerHost", "Address", reading.host.Address);
  reading.host.Port = ini.ReadInteger("ServerHost", "Port", reading.host.Port);
  return reading;
}

}  // namespace drv
