/*
 * Turns each look at the station and server links into tray balloons and a hint reason. Follow
 * keeps, per link, whether it was seen, its last state and whether its loss was told.
 */
#include "app/tray_status.h"

namespace drv {

void TrayStatus::Follow(Watched& link, bool up, const char* lost, const char* back, std::vector<Balloon>& out) {
  if (!link.seen) {
    link = {.seen = true, .up = up, .loss_told = false};
    return;
  }
  if (up == link.up) return;
  link.up = up;
  if (!up) {
    out.push_back({kBalloonTitle, lost, true});
    link.loss_told = true;
  } else if (link.loss_told) {
    out.push_back({kBalloonTitle, back, false});
    link.loss_told = false;
  }
}

std::vector<TrayStatus::Balloon> TrayStatus::Observe(const Links& now) {
  std::vector<Balloon> balloons;
  Follow(station_, now.station_ok, kStationLost, kStationBack, balloons);
  if (now.has_server_link) Follow(server_, now.server_up, kServerLost, kServerBack, balloons);

  reason_.clear();
  if (!now.station_ok) reason_ = kStationDown;
  // With both links down, the two reasons go on separate lines, station first.
  if (now.has_server_link && !now.server_up) reason_ += (reason_.empty() ? "" : "\n") + std::string(kServerDown);
  all_up_ = reason_.empty();
  return balloons;
}

}  // namespace drv
