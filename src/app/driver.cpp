#include "app/driver.h"

#include <random>

#include "base/error_list.h"
#include "base/guarded.h"
#include "receiver/line_settings.h"
#include "wire/greeting.h"
#include "wire/message_types.h"

namespace drv {

std::string DrawClosePassword() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> digits(10000, 99998);
  return std::to_string(digits(generator));
}

Driver::Driver(DriverDeps deps)
    : deps_(std::move(deps)),
      serial_(deps_.serial_device, deps_.poll_timer, deps_.clock),
      recovery_(serial_, deps_.clock, deps_.reporter, deps_.device_watch) {
  // The main window's settings of the port component, before the configuration applies.
  serial_.SetPort(pnCustom);
  serial_.SetPacketSize(256);
  serial_.SetPacketTimeout(200);
  serial_.SetPacketMode(pmPass);
  serial_.SetPollingDelay(5);
  serial_.OnDeviceLost = [this] { PortDeviceLost(); };
  // A change the driver makes by itself is told as the operator's Start and Stop are.
  recovery_.OnOpenStateChanged = [this] { QueuePortState(); };
}

Driver::~Driver() {
  // The replay thread queues on the link, and the link thread calls back into this object:
  // both must be gone before the rest.
  if (fallback_replay_) fallback_replay_->StopThread();
  if (replay_) replay_->StopThread();
  if (link_) {
    link_->RequestStop();
    link_.reset();
  }
  serial_.ClosePort();
  if (journal_) journal_->StopWriter();
  // A writer stuck in a write to a hung disk at the stop still uses what it writes for:
  // that stays for the rest of the process.
  if (file_writer_ && !file_writer_->StopWithin(deps_.clock.MonotonicMs() + kFileWriterStopBoundMs)) {
    static_cast<void>(file_writer_.release());
    static_cast<void>(line_.release());
  }
  if (keeper_ && keeper_->WriterAbandoned()) {
    static_cast<void>(keeper_.release());
    static_cast<void>(spool_.release());
    // The start's work on that thread uses these too.
    static_cast<void>(journal_.release());
    if (fallback_replay_) static_cast<void>(fallback_replay_.release());
    static_cast<void>(fallback_folder_.release());
  }
}

std::string Driver::PathIn(const std::string& name) const {
  if ((!name.empty() && name.front() == '/') || deps_.work_dir.empty() || deps_.work_dir == ".") return name;
  return deps_.work_dir + "/" + name;
}

std::string Driver::IniPath() const { return PathIn(kIniFileName); }

Driver::StartState Driver::Start() {
  StartState state;
  line_ = std::make_unique<LineProtocol>(
      deps_.clock, settings_, deps_.reporter, PathIn(kHexLogFileName),
      [this](const TEventRecord& record) { hand_off_->HandOffEvent(record); },
      [this] { StationIndicatorChanged(); });
  close_password_ = DrawClosePassword();

  std::vector<std::string> problems;
  settings_ = LoadSettings(deps_.files, IniPath(), &problems);
  for (const std::string& problem : problems) deps_.reporter.OperatorLog(problem);
  ApplyConfiguredLineSettings(serial_, settings_);

  const auto write_error_code = [this](int32_t code) { WriteErrorListCode(code); };
  // The spool prefix is used as it stands; an empty one means the working folder.
  const std::string spool_prefix = settings_.PathForSoob.empty() ? PathIn("") : PathIn(settings_.PathForSoob);
  // Made ready by the spool's writer: the port opens whatever the spool's disk does.
  spool_ = std::make_unique<SpoolFolder>(deps_.files, deps_.clock, spool_prefix, deps_.reporter, write_error_code,
                                         deps_.process_token, SpoolFolder::Preparation::kLater);
  spool_->SetTokenAlive(deps_.process_token_alive);
  keeper_ = std::make_unique<SpoolKeeper>(deps_.clock, deps_.reporter, *spool_);
  serial_.OnReceivePacket = [this](const uint8_t* data, uint32_t size) {
    line_->SerialPortDriver1ReceivePacket(data, size);
  };

  OpenConfiguredPort(state);

  if (settings_.SendK8) {
    link_ = std::make_unique<ServerLink>(ServerLinkConfig{
        .clock = deps_.clock,
        .make_connection = deps_.make_connection,
        .read_server_host = [&files = deps_.files, ini = IniPath()] { return LoadServerHost(files, ini); },
        .read_server_host_section = [&files = deps_.files, ini = IniPath()] {
          return ReadServerHostSection(IniFile::Load(files, ini));
        },
        .resolver = deps_.resolver,
        .start_lookup_thread = deps_.start_lookup_thread,
        .com_port = settings_.ComPort,
        .first_number = settings_.FirstNumber,
        .port_open = [this] { return serial_.PortOpen(); },
        .observer = deps_.link_observer,
        .spool = *this,
        .version_text = deps_.version_text,
        .reporter = &deps_.reporter,
    });
  }
  hand_off_ = std::make_unique<HandOff>(link_.get(), *keeper_, settings_);
  replay_ = std::make_unique<SpoolReplay>(deps_.clock, *spool_, link_.get(), settings_.SendK8);
  // Held records are the only copy: spool files wait until they have gone.
  replay_->SetGate([this] { return keeper_->SendFromMemoryCount() == 0; });
  supervision_ = std::make_unique<StationSupervision>(
      deps_.clock, settings_, *line_, deps_.reporter,
      [this](uint32_t type, std::span<const uint8_t> payload) { hand_off_->SendOrSpool(type, payload); },
      [this] { StationIndicatorChanged(); }, write_error_code);
  OpenFallback();
  StartJournal();
  {
    disk_watch_ = std::make_unique<SpoolDiskWatch>(deps_.files, SplitPrefix(spool_prefix).folder, notices_);
    backlog_counter_ = std::make_unique<SpoolBacklogCounter>(
        deps_.files, spool_prefix, [this] { return keeper_->SpooledCount(); },
        [this] { return replay_->RemovedCount(); }, [this] { return replay_->SetAsideCount(); });
    // Off the main thread: the first pass over a large folder, the slow re-check and the
    // free-space look may all wait for the disk.
    replay_->SetHousekeeping(
        [this] {
          if (!backlog_counted_) {
            backlog_counter_->FullPass();
            backlog_counted_ = true;
          } else {
            backlog_counter_->Step();
          }
          if (housekeeping_rounds_++ % (SpoolDiskWatch::kCheckIntervalMs / kHousekeepingIntervalMs) == 0) {
            disk_watch_->Check();
          }
        },
        kHousekeepingIntervalMs);
  }
  if (deps_.writers_on_own_threads) {
    // Before any other thread starts: they may write the error list through it.
    file_writer_ = std::make_unique<BackgroundTasks>(deps_.clock);
    file_writer_->Start();
    keeper_->StartWriter();
    line_->SetLogWriter(file_writer_.get());
  }
  if (deps_.replay_on_own_thread) replay_->RunOnOwnThread();
  if (fallback_replay_ && deps_.replay_on_own_thread) fallback_replay_->RunOnOwnThread();
  if (link_ && deps_.start_link_thread) link_->Start();

  start_time_ = deps_.clock.Now();
  return state;
}

void Driver::WriteOnFileWriter(const char* where, std::function<void()> write) {
  auto guarded = [this, where, write = std::move(write)] { RunGuarded(deps_.reporter, where, write); };
  // After the stop has ended the writer (the spool's last writes), Post runs it here.
  if (!file_writer_) {
    guarded();
    return;
  }
  file_writer_->Post(std::move(guarded));
}

void Driver::WriteErrorListCode(int32_t code, bool tell_operator, const char* where) {
  WriteOnFileWriter(where, [this, code, tell_operator] {
    WriteErrorCode(deps_.files, code, PathIn(kErrorListFileName), tell_operator ? &notices_ : nullptr);
  });
}

void Driver::SaveComPortChoice(const std::string& com_port) {
  static constexpr const char* kWhere = "AdvOfficeComboBox1Select";
  WriteOnFileWriter(kWhere, [this, com_port] {
    try {
      SaveComPort(deps_.files, IniPath(), com_port);
    } catch (const std::exception&) {
      WriteErrorListCode(19, false, kWhere);
    }
  });
}

void Driver::StartJournal() {
  FileSystem& files = deps_.files;
  const std::string folder = PathIn("");
  std::string own_path;
  std::vector<std::string> ended_runs;
  std::vector<RecordJournal::Entry> recovered;
  std::vector<std::unique_ptr<FileLock>> ended_locks;
  for (int n = 1; n <= RecordJournal::kMaxProcesses; ++n) {
    const std::string path = RecordJournal::JournalPath(folder, n);
    FileInfo info;
    const bool exists = !files.Stat(path, info);
    if (!exists && !own_path.empty()) continue;
    std::unique_ptr<FileLock> lock;
    std::size_t recovered_here = 0;
    const std::error_code locked = files.LockFile(path, lock);
    // Another running driver's journal is its own business.
    if (locked && locked != std::errc::not_supported) continue;
    if (exists) {
      std::vector<RecordJournal::Entry> entries;
      if (const std::error_code error = RecordJournal::ReadUnreleased(files, path, entries)) {
        deps_.reporter.ReportException("journal", path + ": " + error.message());
        continue;
      }
      recovered_here = entries.size();
      // What a killed run wrote may still be only in the system's cache: these entries are
      // the records' one copy on disk until this run has its own.
      if (recovered_here > 0) RecordJournal::SyncExisting(files, path);
      for (RecordJournal::Entry& entry : entries) recovered.push_back(std::move(entry));
    }
    // A file with unanswered entries stays as it is until their copies are safe elsewhere.
    if (own_path.empty() && recovered_here == 0) {
      own_path = path;
      journal_lock_ = std::move(lock);
    } else {
      ended_runs.push_back(path);
      ended_locks.push_back(std::move(lock));
    }
  }
  if (own_path.empty()) {
    deps_.reporter.OperatorLog("Журнал записей не открыт: все " + std::to_string(RecordJournal::kMaxProcesses) +
                               " файлов журнала заняты");
    keeper_->SetFirstJob([this] { PrepareSpool(); });
    return;
  }

  journal_ = std::make_unique<RecordJournal>(deps_.clock, files, notices_, own_path, 1);
  if (const std::error_code error = journal_->Open(true)) {
    notices_.Raise("journal", "Не удалось открыть журнал записей " + own_path + ": " + error.message());
  }
  keeper_->SetJournal(journal_.get());
  hand_off_->SetJournal(journal_.get());
  if (deps_.start_journal_writer) {
    journal_->StartWriter();
  } else {
    journal_->WriteOnWait();
  }

  // What an ended run never had answered is spooled as if it had been spooled then; a
  // duplicate is acceptable, a loss is not. Each goes into this run's journal first: the
  // ended runs' files go once those copies are on disk.
  bool all_journaled = true;
  uint64_t last_seq = 0;
  for (const RecordJournal::Entry& entry : recovered) {
    const uint64_t seq = journal_->Append(entry.type, entry.payload);
    all_journaled = all_journaled && seq != 0;
    last_seq = std::max(last_seq, seq);
    hand_off_->SpoolRecord(entry.type, entry.payload, seq);
  }
  auto ended = std::make_shared<std::vector<std::unique_ptr<FileLock>>>(std::move(ended_locks));
  const std::size_t recovered_count = recovered.size();
  keeper_->SetFirstJob([this, ended, ended_runs, all_journaled, last_seq, recovered_count] {
    PrepareSpool();
    if (recovered_count > 0) {
      deps_.reporter.OperatorLog("Из журнала записей в спул записано записей: " + std::to_string(recovered_count));
    }
    // The copies and the new journal's name both on disk before the old files go.
    const bool copied =
        all_journaled &&
        (last_seq == 0 || journal_->WaitDurable(last_seq, deps_.clock.MonotonicMs() + kJournalWaitMs)) &&
        !deps_.files.SyncFolder(SplitPrefix(PathIn("")).folder);
    for (const std::string& path : ended_runs) {
      if (copied) {
        deps_.files.Remove(path);
      } else {
        // They come back at the next start if these never reach the server.
        RecordJournal::SyncExisting(deps_.files, path);
      }
    }
    ended->clear();
  });
}

void Driver::OpenFallback() {
  const std::string prefix = PathIn(kFallbackFolder);
  FileInfo info;
  if (deps_.files.Stat(prefix, info) || info.kind != FileKind::kFolder) return;
  fallback_folder_ = std::make_unique<SpoolFolder>(deps_.files, deps_.clock, prefix, deps_.reporter,
                                                   SpoolFolder::ErrorCodeWriter{}, deps_.process_token,
                                                   SpoolFolder::Preparation::kLater);
  // What the spool still refuses after the take-back goes to the server from where it is.
  fallback_replay_ = std::make_unique<SpoolReplay>(deps_.clock, *fallback_folder_, link_.get(), settings_.SendK8);
  fallback_replay_->SetGate([this] { return keeper_->FirstJobDone() && keeper_->SendFromMemoryCount() == 0; });
}

void Driver::PrepareSpool() {
  spool_->Prepare();
  if (const auto problem = SpoolFolderProblem(deps_.files, spool_->Prefix())) deps_.reporter.OperatorLog(*problem);
  TakeBackFallback();
}

void Driver::TakeBackFallback() {
  if (!fallback_folder_) return;
  SpoolFolder& fallback = *fallback_folder_;
  fallback.Prepare();
  std::size_t taken = 0;
  for (;;) {
    const std::optional<std::string> path = fallback.FindFirstSpoolFile();
    if (!path) break;
    const std::optional<SpoolFolder::SpoolFile> file = fallback.ReadSpoolFile(*path);
    if (!file) continue;
    SpoolFolder::WriteNotes notes;
    if (!spool_->WriteQuietly(file->type, file->payload, notes)) break;
    fallback.RemoveSpoolFile(*path);
    ++taken;
  }
  if (taken > 0) deps_.reporter.OperatorLog("Из запасной папки в спул перенесено записей: " + std::to_string(taken));
}

void Driver::SendHeld() {
  if (!link_ || !link_->ConnectionEstablished() || keeper_->SendFromMemoryCount() == 0) return;
  if (const std::optional<SpoolKeeper::HeldRecord> record = keeper_->NextToSend(deps_.clock.MonotonicMs())) {
    link_->EnqueueHeld(record->type, record->payload, record->id);
  }
}

void Driver::OpenConfiguredPort(StartState& state) {
  if (settings_.ComPort == kNoPortMarker) return;
  state.port_tried = true;
  serial_.SetPortName("\\\\.\\" + settings_.ComPort);
  // The receiver takes a DTR pulse as the sign that its listener has (re)started.
  const PortRecovery::OpenSteps pulse = [sleep = deps_.sleep_ms](TSerialPortDriver& port) {
    port.SetDTRLine(false);
    port.SetRTSLine(false);
    if (sleep) sleep(300);
    port.SetDTRLine(true);
  };
  bool opened = false;
  RunGuarded(deps_.reporter, "OpenPort", [&] { opened = serial_.OpenPort(); });
  if (!opened) {
    state.port_retrying = recovery_.OpenFailed(pulse);
    return;
  }
  pulse(serial_);
  recovery_.Opened(pulse);
  state.port_open = true;
}

void Driver::PortDeviceLost() { recovery_.DeviceLost(); }

void Driver::PortDeviceMayHaveChanged() {
  RunGuarded(deps_.reporter, "port watch", [this] { recovery_.DeviceMayHaveChanged(); });
}

void Driver::QueuePortState() {
  if (link_ == nullptr) return;
  link_->EnqueueMessage(mtPortStateChanged, PortStateRecord(settings_.ComPort, serial_.PortOpen()));
}

void Driver::Timer2Tick() {
  // A lost port is retried on this tick too: it needs no timer of its own.
  RunGuarded(deps_.reporter, "port recovery", [this] { recovery_.Tick(); });
  if (keeper_) RunGuarded(deps_.reporter, "spool hold", [this] {
    if (!deps_.writers_on_own_threads) keeper_->WriteRound();
    SendHeld();
  });
  if (!replay_) return;
  // A failed replay ends the tick; display and supervision run again on the next one.
  // Held records are the only copy: spool files wait until they have gone.
  if (!RunGuarded(deps_.reporter, "spool replay", [this] {
        replay_->Wake();
        if (fallback_replay_) fallback_replay_->Wake();
      })) {
    return;
  }
  RunGuarded(deps_.reporter, "station supervision", [this] { supervision_->Step(); });
}

void Driver::InjectTestLine() {
  if (line_) line_->InjectTestLine();
}

void Driver::RequestStop() {
  // The bound for writing records the spool refuses counts from the stop request.
  if (stop_deadline_ms_ == 0 && keeper_ && keeper_->SendFromMemoryCount() > 0) {
    stop_deadline_ms_ = deps_.clock.MonotonicMs() + kStopSpoolBoundMs;
  }
  recovery_.Cancel();
  if (line_) RunGuarded(deps_.reporter, "FlushPending", [this] { serial_.FlushPending(); });
  if (serial_.PortOpen()) serial_.ClosePort();
  if (!link_) return;
  link_->RequestStop();
  // Only the message on the wire is left to the link thread, however long it still takes.
  link_->SpoolWaiting();
}

bool Driver::WaitLinkStopped(int timeout_ms) {
  if (link_ && !link_->WaitStopped(timeout_ms)) return false;
  // Also with nothing held: the writer's thread ends here, within the stop's bound.
  if (keeper_ && !held_flushed_) {
    held_flushed_ = true;
    // Runs on the writer's thread, which a hung disk may keep past this object's end.
    const SpoolKeeper::WriteFn write_fallback =
        [fallback = stop_fallback_, &files = deps_.files, &clock = deps_.clock, &reporter = deps_.reporter,
         prefix = PathIn(kFallbackFolder), token = deps_.process_token](
            uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
          if (!*fallback) {
            *fallback = std::make_unique<SpoolFolder>(files, clock, prefix, reporter, SpoolFolder::ErrorCodeWriter{}, token);
          }
          return (*fallback)->WriteQuietly(type, payload, notes);
        };
    keeper_->FlushAtStop(stop_deadline_ms_ != 0 ? stop_deadline_ms_ : deps_.clock.MonotonicMs() + kStopSpoolBoundMs,
                         write_fallback);
  }
  return true;
}

bool Driver::StationLinkOk() const { return supervision_ == nullptr || supervision_->StationLinkOk(); }
int32_t Driver::StationTick() const { return line_ ? line_->StationTick() : 0; }
std::string Driver::ElapsedText() const {
  return supervision_ ? supervision_->ElapsedText() : std::string(StationSupervision::kInitialElapsedText);
}

void Driver::ServerIndicatorTicked(bool connected) {
  if (++server_tick_ > 16) server_tick_ = 0;
  server_indicator_connected_ = connected;
}

void Driver::StationIndicatorChanged() {
  if (OnStationIndicatorChanged) OnStationIndicatorChanged();
}

void Driver::SpoolUndelivered(uint32_t type, std::span<const uint8_t> payload) {
  if (hand_off_) hand_off_->SpoolRecord(type, payload);
}

void Driver::SpoolAcknowledged(const std::string& path) {
  if (SpoolReplay* replay = ReplayOf(path)) replay->SpoolAcknowledged(path);
}

void Driver::ReplayAnswered(const std::string& path) {
  if (SpoolReplay* replay = ReplayOf(path)) replay->ReplayAnswered(path);
}

void Driver::ReplayInterrupted(const std::string& path) {
  if (SpoolReplay* replay = ReplayOf(path)) replay->ReplayInterrupted(path);
}

void Driver::ReplayWithdrawn(const std::string& path) {
  if (SpoolReplay* replay = ReplayOf(path)) replay->ReplayWithdrawn(path);
}

void Driver::ReleaseReplayWait() {
  if (keeper_) keeper_->ConnectionStarted();
  if (replay_) replay_->ReleaseReplayWait();
  if (fallback_replay_) fallback_replay_->ReleaseReplayWait();
}

std::optional<SpoolBacklogCounter::Figures> Driver::BacklogFigures() const {
  if (!backlog_counter_ || !backlog_counted_) return std::nullopt;
  return backlog_counter_->Current();
}

SpoolReplay* Driver::ReplayOf(const std::string& path) {
  if (fallback_replay_ && path.starts_with(fallback_folder_->Prefix())) return fallback_replay_.get();
  return replay_.get();
}

void Driver::AwaitJournaled(uint64_t journal_seq) {
  if (journal_) journal_->WaitDurable(journal_seq, deps_.clock.MonotonicMs() + kJournalWaitMs);
}

void Driver::JournaledAnswered(uint64_t journal_seq) {
  if (journal_) journal_->Release(journal_seq);
}

void Driver::SpoolUndeliveredJournaled(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) {
  if (hand_off_) hand_off_->SpoolRecord(type, payload, journal_seq);
}

void Driver::HeldAnswered(uint64_t held_id) {
  if (keeper_) keeper_->HeldAnswered(held_id);
}

}  // namespace drv
