#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/background_tasks.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/operator_notice.h"
#include "base/reporting.h"
#include "base/settings.h"
#include "receiver/device_watch.h"
#include "receiver/line_protocol.h"
#include "receiver/port_recovery.h"
#include "receiver/poll_timer.h"
#include "receiver/serial_device.h"
#include "receiver/serial_port_driver.h"
#include "receiver/supervision.h"
#include "serverlink/link_observer.h"
#include "serverlink/link_spool.h"
#include "serverlink/server_link.h"
#include "serverlink/tcp_connection.h"
#include "spool/backlog_counter.h"
#include "spool/disk_watch.h"
#include "spool/handoff.h"
#include "spool/journal.h"
#include "spool/replay.h"
#include "spool/spool_files.h"
#include "spool/spool_keeper.h"

namespace drv {

inline constexpr const char kRunCaptionStop[] = "Остановить";
inline constexpr const char kRunCaptionStart[] = "Запустить";
// How long a stop may spend writing held records to the spool, from the stop request.
inline constexpr uint64_t kStopSpoolBoundMs = 5000;
// How long the link waits for the journal to have a live record on disk before it sends the
// record anyway: a hung disk must not stop live delivery, and the record stays the
// driver's until answered.
inline constexpr uint64_t kJournalWaitMs = 2000;
// The folder in the working folder for what the spool cannot take at a stop.
inline constexpr const char kFallbackFolder[] = "fallback/";
// How often the spool's housekeeping (backlog re-check, free space) runs.
inline constexpr uint64_t kHousekeepingIntervalMs = 1000;
// How long the end waits for the file writer (hex log, metrics) to write what is queued.
inline constexpr uint64_t kFileWriterStopBoundMs = 2000;

// Everything the driver needs from its host. Paths are relative to the working folder
// unless the host gives them absolute.
struct DriverDeps {
  const Clock& clock;
  SerialDevice& serial_device;
  PollTimer& poll_timer;
  Reporter& reporter;
  // Runs on the link thread; the host hands each call over to its main thread.
  LinkObserver& link_observer;
  std::function<std::unique_ptr<TcpConnection>()> make_connection;
  // Host-name lookups for the link, off its thread; null: the connection resolves names.
  std::shared_ptr<Resolver> resolver = nullptr;
  // Starts each lookup's job; null: a thread of its own (the simulator steps it as a task).
  std::function<void(std::function<void()> job)> start_lookup_thread = nullptr;
  // The pause between dropping and raising DTR at start-up; tests pass a recorder.
  std::function<void(int ms)> sleep_ms;
  std::string work_dir = ".";
  // False: no link thread is started; the host runs the link's loop itself
  // (link()->RunLoopPass, the simulator).
  bool start_link_thread = true;
  std::string version_text = kFileVersion;
  // Every file the driver reads or writes goes through this.
  FileSystem& files = MachineFiles();
  // Unique to this process among all that may share a folder (the spool's): its temporary
  // file names carry it.
  std::string process_token = {};
  // Whether the process a token names still runs (see SpoolFolder::TokenAliveFn); none:
  // every leftover temporary file in the spool is taken for an ended run's.
  std::function<bool(const std::string& process_token)> process_token_alive = nullptr;
  // Tells where the port's device has gone or come back; none: the timed retries alone.
  DeviceWatch* device_watch = nullptr;
  // Spool files are read, sent and deleted on a thread of their own, so that a file that
  // blocks or a hung disk never holds up the port or the link; tests step it on the tick.
  bool replay_on_own_thread = false;
  // Spool files and the hex log are written on threads of their own, so that a slow or hung
  // disk never holds up the port or the link; without them the tick runs the spool writer's
  // round and the hex log is written as packets come.
  bool writers_on_own_threads = false;
  // False: the journal's writer runs no thread; the host drives journal()->WriteRound(), and
  // the link's wait for a record to be on disk runs a round itself.
  bool start_journal_writer = true;
};

// The driver's state and start-up, the non-visual half of the main window: settings,
// serial port, line protocol, spool, hand-off, replay, station supervision and server link.
// Everything except the server link's own thread runs on the host's main thread.
class Driver final : private LinkSpool {
 public:
  struct StartState {
    bool port_tried = false;  // ComPort was not the no-port marker
    bool port_open = false;
    bool port_retrying = false;  // the open failed and is being retried
  };

  explicit Driver(DriverDeps deps);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The start-up sequence: configuration, close password, serial port with the DTR/RTS
  // pulse, server link. Problems are reported and start-up always runs to its end.
  StartState Start();

  // The 200 ms tick: replay first, then the elapsed-time display and supervision.
  void Timer2Tick();
  // The hidden "Тест" button: one sample line through the line protocol.
  void InjectTestLine();
  // The closing steps: what reached the port goes through the line protocol, the port
  // closes, the server link is told to stop, and the records still waiting in its queue are
  // written to the spool at once.
  void RequestStop();
  // True once the server link's loop has ended (or when there is none); it has then
  // spooled whatever it had not delivered, and what the spool held in memory is written as
  // far as the spool takes it within the stop's bound.
  bool WaitLinkStopped(int timeout_ms);

  const Settings& settings() const { return settings_; }
  const std::string& ClosePassword() const { return close_password_; }
  DateTime StartTime() const { return start_time_; }
  std::string IniPath() const;
  FileSystem& files() const { return deps_.files; }
  // A file name in the working folder (absolute names stay as they are).
  std::string PathIn(const std::string& name) const;

  bool StationLinkOk() const;
  int32_t StationTick() const;
  std::string ElapsedText() const;

  bool HasServerLink() const { return link_ != nullptr; }
  bool ServerConnected() const { return link_ != nullptr && link_->ServerConnected(); }
  int32_t ServerTick() const { return server_tick_; }
  // The link's state as of its last indicator tick: what the server indicator shows.
  bool ServerIndicatorConnected() const { return server_indicator_connected_; }
  // Called on the main thread for every indicator tick of the server link, with the state
  // the link saw when it ticked.
  void ServerIndicatorTicked(bool connected);

  TSerialPortDriver& SerialPortDriver1() { return serial_; }
  // Brings the port back after its device went away; the port controls end it.
  PortRecovery& port_recovery() { return recovery_; }
  const PortRecovery& port_recovery() const { return recovery_; }
  // The host's notice that the serial device has gone (the poll notices it too).
  void PortDeviceLost();
  // The device watch's notice that the port's device may have come, gone or moved.
  void PortDeviceMayHaveChanged();
  // Queues the port's name and open state for the server (when there is a server link).
  void QueuePortState();
  ServerLink* link() { return link_.get(); }
  const ServerLink* link() const { return link_.get(); }
  SpoolReplay* replay() { return replay_.get(); }
  RecordJournal* journal() { return journal_.get(); }
  // Runs `write` on the file writer, after what was given to it before (at once without
  // one); an exception goes to the exception report under `where`. Any thread.
  void WriteOnFileWriter(const char* where, std::function<void()> write);
  // Adds `code` to the error list through the file writer (at once without one); a failure
  // goes to the exception report (under `where`) and, when `tell_operator`, to the operator's
  // notices. Any thread.
  void WriteErrorListCode(int32_t code, bool tell_operator = true, const char* where = "error list");
  // Saves the operator's choice of port in the INI on the file writer (the window's thread
  // reads the port and must not wait for a disk); a failure writes code 19 to the error list.
  void SaveComPortChoice(const std::string& com_port);
  // The spool folder's figures as the spool keeps them; nothing until the first pass over
  // the folder has ended (or without a file system).
  std::optional<SpoolBacklogCounter::Figures> BacklogFigures() const;
  bool KeepsBacklogCounts() const { return backlog_counter_ != nullptr; }
  SpoolKeeper* keeper() { return keeper_.get(); }
  const SpoolKeeper* keeper() const { return keeper_.get(); }
  LineProtocol* line_protocol() { return line_.get(); }

  // Called on the main thread whenever the station indicator must be redrawn.
  std::function<void()> OnStationIndicatorChanged;

 private:
  // LinkSpool, called on the link thread.
  void SpoolUndelivered(uint32_t type, std::span<const uint8_t> payload) override;
  void SpoolAcknowledged(const std::string& path) override;
  void ReplayAnswered(const std::string& path) override;
  void ReplayInterrupted(const std::string& path) override;
  void ReplayWithdrawn(const std::string& path) override;
  void ReleaseReplayWait() override;
  void AwaitJournaled(uint64_t journal_seq) override;
  void JournaledAnswered(uint64_t journal_seq) override;
  void SpoolUndeliveredJournaled(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) override;
  void HeldAnswered(uint64_t held_id) override;
  // Claims this process's journal, spools what the journals of ended runs never had
  // answered, and starts the journal's writer.
  void StartJournal();
  // The fallback folder of earlier stops, when there is one, and its replay.
  void OpenFallback();
  // The spool writer's first job: the spool folder made ready and checked, then the
  // fallback folder's records moved into it.
  void PrepareSpool();
  // Spools what an earlier stop left in the fallback folder.
  void TakeBackFallback();
  // Sends the oldest record held in memory while a connection stands.
  void SendHeld();
  void StationIndicatorChanged();
  void OpenConfiguredPort(StartState& state);

  DriverDeps deps_;
  Settings settings_;
  std::string close_password_;
  DateTime start_time_ = 0;
  int32_t server_tick_ = 0;
  bool server_indicator_connected_ = false;

  TSerialPortDriver serial_;
  PortRecovery recovery_;
  std::unique_ptr<LineProtocol> line_;
  std::unique_ptr<BackgroundTasks> file_writer_;
  OperatorNotices notices_{[this](const std::string& text) { deps_.reporter.OperatorLog(text); }};
  std::unique_ptr<FileLock> journal_lock_;
  std::unique_ptr<RecordJournal> journal_;
  std::unique_ptr<SpoolFolder> spool_;
  std::unique_ptr<SpoolDiskWatch> disk_watch_;
  std::unique_ptr<SpoolBacklogCounter> backlog_counter_;
  std::atomic<bool> backlog_counted_{false};
  uint64_t housekeeping_rounds_ = 0;
  std::unique_ptr<SpoolKeeper> keeper_;
  // Where the stop writes what the spool refuses; made at the first such record.
  std::shared_ptr<std::unique_ptr<SpoolFolder>> stop_fallback_ = std::make_shared<std::unique_ptr<SpoolFolder>>();
  uint64_t stop_deadline_ms_ = 0;
  bool held_flushed_ = false;
  std::unique_ptr<ServerLink> link_;
  std::unique_ptr<HandOff> hand_off_;
  std::unique_ptr<SpoolReplay> replay_;
  // What an earlier stop left in fallback/ and the spool still refuses, replayed from there.
  std::unique_ptr<SpoolFolder> fallback_folder_;
  std::unique_ptr<SpoolReplay> fallback_replay_;
  // The replay a spool file's path belongs to.
  SpoolReplay* ReplayOf(const std::string& path);
  std::unique_ptr<StationSupervision> supervision_;
};

// A five-digit close password drawn uniformly from 10000..99998.
std::string DrawClosePassword();

}  // namespace drv
