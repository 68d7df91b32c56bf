#pragma once

#include <string>
#include <vector>

namespace drv {

// What the tray shows of the two links: which picture, the reason on the hint's second
// line, and the balloons to pop up. No toolkit here; the window draws what it says.
//
// A balloon tells of a change the operator has seen the state before: the state at the
// first look is taken as it is (the station's loss at start-up, when nothing has come since
// the start, and a server that is not there at start get no balloon), and a return gets a
// balloon only after its loss got one.
class TrayStatus {
 public:
  struct Links {
    bool station_ok = true;
    bool has_server_link = false;  // SendK8=0: no server link, nothing to show of it
    bool server_up = false;        // connected and greeted, not merely trying
  };
  struct Balloon {
    std::string title;  // UTF-8
    std::string text;
    bool warning = false;  // a loss; otherwise a return
  };

  static constexpr const char kBalloonTitle[] = "Драйвер ПКС Ларна";
  static constexpr const char kStationDown[] = "Нет связи со станцией";
  static constexpr const char kServerDown[] = "Нет связи с сервером сообщений";
  static constexpr const char kStationLost[] = "Потеряна связь со станцией";
  static constexpr const char kStationBack[] = "Связь со станцией восстановлена";
  static constexpr const char kServerLost[] = "Потеряна связь с сервером сообщений";
  static constexpr const char kServerBack[] = "Связь с сервером сообщений восстановлена";

  // Takes the links' state as it is now; returns the balloons this change calls for.
  std::vector<Balloon> Observe(const Links& now);

  bool AllUp() const { return all_up_; }
  // Empty while all is up; otherwise the links that are down, one a line.
  const std::string& Reason() const { return reason_; }

 private:
  struct Watched {
    bool seen = false;
    bool up = false;
    bool loss_told = false;
  };
  static void Follow(Watched& link, bool up, const char* lost, const char* back, std::vector<Balloon>& out);

  Watched station_;
  Watched server_;
  bool all_up_ = true;
  std::string reason_;
};

}  // namespace drv
