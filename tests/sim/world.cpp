#include "sim/world.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/driver.h"
#include "sim/sim_disk.h"
#include "sim/sim_parts.h"
#include "support/fake_clock.h"
#include "wire/event_record.h"
#include "wire/message_types.h"

namespace drv::sim {
namespace {

namespace fs = std::filesystem;

// A line read from the port is inside the packetiser's window this long: its 200 ms, the
// 5 ms poll and the tick that may come late.
constexpr uint64_t kWindowMs = 400;
constexpr uint64_t kPollMs = 5;
constexpr uint64_t kTickMs = 200;
constexpr uint64_t kCheckMs = 1000;
constexpr uint64_t kCalmLimitMs = 300000;
// A step that takes this much real time is stuck.
constexpr auto kStuckAfter = std::chrono::seconds(3);

struct Violated {
  std::string invariant;
  std::string detail;
};

class SimReporter final : public Reporter {
 public:
  explicit SimReporter(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  void ReportException(const std::string& where, const std::string& what) override { note_("report " + where + ": " + what); }
  void OperatorLog(const std::string& text) override { note_("operator: " + text); }

 private:
  std::function<void(const std::string&)> note_;
};

class SimObserver final : public LinkObserver {
 public:
  explicit SimObserver(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  void LogLine(const std::string& line) override { note_("link: " + line.substr(line.find(' ', 11) + 1)); }
  void TickServerIndicator(bool) override {}

 private:
  std::function<void(const std::string&)> note_;
};

// The name service of a world whose server is named by a host name: the world decides each
// answer when the lookup's thread runs.
class SimResolver final : public Resolver {
 public:
  explicit SimResolver(std::function<Answer()> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> NumericAddress(const std::string& host) const override {
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    return host;
  }
  Answer Lookup(const std::string&) override { return answer_(); }

 private:
  std::function<Answer()> answer_;
};

constexpr const char kServerName[] = "msgserver.sim";

struct LineState {
  int node = 0;
  uint64_t instance = 0;
  uint64_t read_ms = 0;
};

// What is on the disk of the world, by record identity.
struct DiskView {
  // *.dd8 files, whole temporary files, files of the fallback folder, unreleased journal records
  std::unordered_set<uint64_t> kept;
  std::unordered_set<uint64_t> set_aside;  // files set aside by rule
  std::size_t spool_files = 0;              // *.dd8 entries of any content, fallback files too
  std::size_t journaled = 0;                // unreleased event records in the journals
};

class World;

// One driver process with its receiver line and its server.
struct Node {
  int index = 0;
  std::string work_dir;
  std::string spool_folder;  // with a trailing slash
  SimSerialDevice device;
  SimPollTimer poll_timer;
  std::unique_ptr<SimReporter> reporter;
  std::unique_ptr<SimObserver> observer;
  std::unique_ptr<ModelServer> server;
  std::unique_ptr<Driver> driver;
  uint64_t instance = 0;
  // The spool writer's first job has synced the folders this instance took over.
  bool took_over = false;
  LineReference reference;
  std::string reg;

  std::unique_ptr<SimFiles> files;  // this process's view of the disk
  bool disk_busy = false;           // inside a disk step that lets the other driver run
  bool journal_busy = false;        // the journal's own write is that step
  uint64_t next_poll = 0, next_tick = 0, next_link = 0, next_line = 0;
  std::optional<uint64_t> restart_at;
  bool link_busy = false;
  // Lookups of the server's name: each one's thread, stepped as a task at its moment.
  std::vector<std::pair<uint64_t, std::function<void()>>> lookups;
  std::shared_ptr<Resolver> resolver;
  // A kill inside a step: it comes at this node's n-th changing disk step (0: none armed).
  int kill_after_ops = 0;
  // Killed, or cut off by a power cut, inside a step that has not yet returned: its tasks no
  // longer run, and the world ends the process once the step is over.
  bool dead = false;
  std::size_t held_at_death = 0;
  uint64_t died_ms = 0;

  uint64_t next_id = 0;
  int rate = 0;  // 0 idle, 1 slow, 2 busy, 3 full line speed
  uint64_t rate_until = 0;
};

class World final : public Scheduler {
 public:
  explicit World(const WorldOptions& options);
  ~World() override;
  WorldResult Run();

  // Scheduler
  uint64_t NowMs() const override { return clock_.MonotonicMs() - kMonoStart; }
  void LinkWaits(int node, uint64_t until_ms) override;
  void Note(const std::string& text) override { trace_.Add(NowMs(), text); }
  void Violation(const std::string& invariant, const std::string& detail) override {
    if (!violation_) violation_ = Violated{invariant, detail};
  }

 private:
  static constexpr uint64_t kMonoStart = 5000000;
  enum class TaskKind { kPoll, kTick, kLink, kFeed, kWorld, kCheck, kProcess, kLookup, kJournal };
  struct Task {
    uint64_t at;
    TaskKind kind;
    int node;
  };

  void ChooseWorld();
  void StartDriver(Node& node);
  void StopDriver(Node& node, const std::string& why);
  void KillDriver(Node& node, std::optional<std::size_t> held_at_death = std::nullopt);
  void WriteIni(Node& node);

  // Runs every task due up to `until` (or until the world has failed).
  void RunUntil(uint64_t until, bool top_level);
  bool NextTask(uint64_t until, bool top_level, Task& task);
  void RunTask(const Task& task);
  void LinkPass(Node& node);
  void Feed(Node& node);
  void WorldEvent();
  void ProcessEvent(Node& node);
  void AfterMain(Node& node);
  // The queue within its ring; held records, journal entries within their limits.
  void CheckMemory(Node& node);

  // durable: only what a power cut now would keep.
  DiskView ScanDisk(bool durable = true) const;
  std::error_code DiskStep(int node, SimFiles::Op op, const std::string& path);
  void PutFile(const std::string& path, const std::string& text);
  void PowerCut();
  // What the world does when a process dies inside a step, once that step has returned.
  void FinishCrashes();
  void PowerCutBooks(std::size_t held, uint64_t died_ms);
  bool CrashInStep(int node);
  // Records a process keeps in memory only because the disk refused them: held ones, and
  // queued ones whose journal write failed.
  std::size_t MemoryOnly(Node& node);
  Resolver::Answer LookupAnswer();
  void Check(const char* moment);
  void CheckStopped(Node& node, const DiskView& disk);
  bool Drained() const;
  void Fail(const std::string& invariant, const std::string& detail);
  std::string Prefix(const Node& node) const { return two_nodes_ ? "[d" + std::to_string(node.index) + "] " : ""; }
  bool On(Fault f) const { return active_.Has(f); }

  WorldOptions options_;
  Rng rng_;
  test::FakeClock clock_;
  Rng disk_rng_;  // the disk's own choices, apart from the world's
  SimDisk disk_;
  bool spool_blocked_ = false;
  std::optional<uint64_t> pending_power_cut_;
  Rng step_rng_;                 // the choices of crashes inside a step, apart from the rest
  int power_cut_after_ops_ = 0;  // a power cut at the n-th changing disk step of any driver
  bool power_cut_in_step_ = false;
  bool in_stop_ = false;         // a clean stop runs to its end
  // When each task now running began, innermost last. A process that dies inside a step
  // had its lines inside the window as of the start of that step: a slow disk stretches the
  // packet being made durable.
  std::vector<uint64_t> task_starts_;
  Trace trace_;
  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  bool two_nodes_ = false;
  FaultSet active_;
  int32_t first_number_ = 31;
  bool not_send_to_disk_ = false;
  std::string reg_;
  bool calm_ = false;
  int depth_ = 0;
  uint64_t steps_ = 0;
  std::string current_prefix_;
  std::optional<Violated> violation_;
  WorldResult result_;

  // World timers.
  uint64_t next_world_event_ = 0;
  uint64_t next_check_ = kCheckMs;
  uint64_t end_of_trouble_ = 0;
  std::optional<uint64_t> spool_unblock_at_;
  std::optional<uint64_t> device_back_at_[2];
  std::optional<uint64_t> outage_end_[2];
  std::optional<uint64_t> pending_kill_[2];
  std::optional<uint64_t> pending_stop_[2];
  uint64_t last_read_ms_ = 0;
  int kill_attempts_[2] = {0, 0};

  // The checker's books.
  std::unordered_map<uint64_t, LineState> open_lines_;  // read and accepted, not yet acknowledged
  std::unordered_set<uint64_t> acknowledged_;
  std::unordered_set<uint64_t> excused_;  // lost inside the window at a kill
  std::unordered_set<uint64_t> previous_disk_;
  // Lines a killed process had written without their sync: on disk until a start syncs them.
  std::unordered_map<uint64_t, int> left_in_cache_;  // line, node

  // Watchdog for a step stuck in real time.
  std::thread watchdog_;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_end_ = false;
  std::atomic<int64_t> step_started_ns_{0};
  std::atomic<bool> stuck_{false};
  std::vector<std::string> fifos_;
};

World::World(const WorldOptions& options)
    : options_(options),
      rng_(options.seed * 0x2545F4914F6CDD1Dull + 1),
      clock_(),
      disk_rng_(options.seed * 0x9E3779B97F4A7C15ull + 7),
      disk_(disk_rng_),
      step_rng_(options.seed * 0xD1B54A32D192ED03ull + 13) {
  result_.seed = options.seed;
  root_ = options.root + "/world-" + std::to_string(options.seed) + "-" + std::to_string(::getpid());
  fs::remove_all(root_);
  fs::create_directories(root_);
  watchdog_ = std::thread([this] {
    std::unique_lock lock(watch_mutex_);
    while (!watch_end_) {
      watch_cv_.wait_for(lock, std::chrono::milliseconds(200));
      const int64_t started = step_started_ns_.load();
      if (started == 0) continue;
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      if (std::chrono::nanoseconds(now.count() - started) < kStuckAfter) continue;
      stuck_ = true;
    }
  });
}

World::~World() {
  {
    std::lock_guard lock(watch_mutex_);
    watch_end_ = true;
  }
  watch_cv_.notify_all();
  watchdog_.join();
  for (auto& node : nodes_) node->driver.reset();
  std::error_code ignored;
  if (std::getenv("DRV_SIM_KEEP") == nullptr) fs::remove_all(root_, ignored);
}

void World::Fail(const std::string& invariant, const std::string& detail) { Violation(invariant, detail); }

// ---------------------------------------------------------------------------------------
// The world the seed chooses

void World::ChooseWorld() {
  // Each fault kind the run allows takes part in about a third of the worlds.
  for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) {
    const Fault f = static_cast<Fault>(i);
    if (f == Fault::kCrashInStep || f == Fault::kHostName) {
      // Drawn apart, so that the worlds of the kinds before it stay as they were.
      if (options_.enabled.Has(f) && step_rng_.Chance(0.5)) active_.Set(f);
      continue;
    }
    // Drawn for every kind, so that switching a kind off leaves the rest of the world as it was.
    const bool later_kind = i >= static_cast<int>(Fault::kDiskErrors);
    const bool chosen = (later_kind ? disk_rng_ : rng_).Chance(f == Fault::kOutage ? 0.6 : 0.3);
    if (options_.enabled.Has(f) && chosen) active_.Set(f);
  }
  two_nodes_ = On(Fault::kTwoWriters);
  first_number_ = static_cast<int32_t>(rng_.Range(1, 99));
  not_send_to_disk_ = rng_.Chance(0.2);
  if (rng_.Chance(0.15)) reg_ = "100,200,300,400,500";
  end_of_trouble_ = rng_.Range(5000, 40000);
  result_.world = "faults: " + active_.Names() + (two_nodes_ ? "; two drivers on one spool folder" : "") +
                  "; trouble for " + std::to_string(end_of_trouble_ / 1000) + " s" + (reg_.empty() ? "" : "; Reg") +
                  (not_send_to_disk_ ? "; NotSendToDiskK8" : "");

  const int count = two_nodes_ ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    auto node = std::make_unique<Node>();
    node->index = i;
    node->work_dir = root_ + "/d" + std::to_string(i);
    SimFiles(disk_, [] { return int64_t{0}; }, {}).CreateFolders(node->work_dir);
    node->spool_folder = two_nodes_ ? root_ + "/spool/" : node->work_dir + "/spool/";
    const auto note = [this, i](const std::string& text) {
      trace_.Add(NowMs(), (two_nodes_ ? "[d" + std::to_string(i) + "] " : std::string()) + text);
    };
    node->reporter = std::make_unique<SimReporter>(note);
    node->observer = std::make_unique<SimObserver>(note);
    node->server = std::make_unique<ModelServer>(i, *this, rng_, first_number_);
    node->server->prefix = two_nodes_ ? "[d" + std::to_string(i) + "] " : "";
    ModelServer::Probabilities& p = node->server->p;
    const auto pick = [&](Fault f, double most) { return On(f) ? most * static_cast<double>(rng_.Range(1, 10)) / 10.0 : 0.0; };
    p.late = pick(Fault::kLateReply, 0.1);
    p.never = pick(Fault::kNoReply, 0.05);
    p.twice = pick(Fault::kDoubleReply, 0.05);
    p.extra_before = pick(Fault::kExtraFrameBefore, 0.05);
    p.extra_after = pick(Fault::kExtraFrameAfter, 0.05);
    p.wrong_type = pick(Fault::kWrongReplyType, 0.2);
    p.partial = pick(Fault::kPartialFrame, 0.03);
    p.byte_by_byte = pick(Fault::kByteByByte, 0.05);
    p.close_after_read = pick(Fault::kCloseAfterRead, 0.03);
    p.poll = pick(Fault::kPoll, 0.02);
    p.disconnect = pick(Fault::kDisconnect, 0.01);
    p.drop_link = pick(Fault::kDropLink, 0.01);
    p.access_denied = pick(Fault::kAccessDenied, 0.005);
    p.refuse = pick(Fault::kRefuseConnect, 0.3);
    p.hang = pick(Fault::kHangConnect, 0.2);
    node->server->on_acknowledged = [this](uint64_t id) {
      acknowledged_.insert(id);
      open_lines_.erase(id);
    };
    node->next_id = static_cast<uint64_t>(i) * 5000000 + rng_.Below(1000) * 1000;
    node->rate = static_cast<int>(rng_.Below(4));
    node->rate_until = rng_.Range(2000, 20000);
    node->device.on_read = [this, raw = node.get()](uint8_t byte) {
      const std::optional<LineReference::Line> line = raw->reference.Take(byte, raw->reg);
      if (!line) return;
      if (!line->accepted) {
        ++result_.lines_rejected;
        return;
      }
      ++result_.lines_read;
      open_lines_[line->id] = LineState{raw->index, raw->instance, NowMs()};
      last_read_ms_ = NowMs();
    };
    static const char* kRates[] = {"idle", "slow", "busy", "full line speed"};
    result_.world += std::string("; d") + std::to_string(i) + " " + kRates[node->rate];
    nodes_.push_back(std::move(node));
  }
}

void World::PutFile(const std::string& path, const std::string& text) {
  SimFiles files(disk_, [] { return int64_t{0}; }, {});
  std::unique_ptr<WritableFile> file;
  if (files.CreateOrTruncate(path, file)) return;
  file->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  file->Sync();
  file->Close();
  files.SyncFolder(SimDisk::FolderOf(path));
}

void World::WriteIni(Node& node) {
  std::ostringstream ini;
  ini << "[port]\r\nComPort=COM1\r\n[main]\r\nLog=0\r\nSendK8=1\r\n"
      << "NotSendToDiskK8=" << (not_send_to_disk_ ? 1 : 0) << "\r\n"
      << "FirstNumber=" << first_number_ << "\r\n"
      << "PathForSoob=" << node.spool_folder << "\r\n"
      << "Attention=00:00:20\r\n";
  if (!reg_.empty()) ini << "Reg=" << reg_ << "\r\n";
  ini << "[ServerHost]\r\nAddress=" << (On(Fault::kHostName) ? kServerName : ModelServer::kAddress)
      << "\r\nPort=12543\r\n";
  PutFile(node.work_dir + "/drvlarna.ini", ini.str());
}

void World::StartDriver(Node& node) {
  WriteIni(node);
  ++node.instance;
  node.reference.Reset();
  node.restart_at.reset();
  Node* raw = &node;
  const int index = node.index;
  node.files = std::make_unique<SimFiles>(
      disk_, [this] { return static_cast<int64_t>(clock_.Now() * kMsPerDay); },
      [this, index](SimFiles::Op op, const std::string& path) { return DiskStep(index, op, path); });
  DriverDeps deps{
      .clock = clock_,
      .serial_device = node.device,
      .poll_timer = node.poll_timer,
      .reporter = *node.reporter,
      .link_observer = *node.observer,
      .make_connection = [raw] { return raw->server->MakeConnection(); },
      .sleep_ms = {},
      .work_dir = node.work_dir,
      .files = *node.files,
      // As the host gives it: unique to the process.
      .process_token = options_.no_process_token
                           ? std::string()
                           : "p" + std::to_string(node.index) + "-" + std::to_string(node.instance),
  };
  deps.start_link_thread = false;
  deps.start_journal_writer = false;
  node.lookups.clear();
  if (On(Fault::kHostName)) {
    if (!node.resolver) node.resolver = std::make_shared<SimResolver>([this] { return LookupAnswer(); });
    deps.resolver = node.resolver;
    deps.start_lookup_thread = [this, raw](std::function<void()> job) {
      // Mostly quick; now and then slower than the link waits for, or very slow.
      const uint64_t roll = step_rng_.Below(10);
      const uint64_t delay = calm_ || roll < 6 ? step_rng_.Below(50)
                             : roll < 9     ? step_rng_.Range(50, 1500)
                                            : step_rng_.Range(3000, 9000);
      raw->lookups.emplace_back(NowMs() + delay, std::move(job));
    };
  }
  Note(Prefix(node) + "driver starts (instance " + std::to_string(node.instance) + ")");
  node.driver = std::make_unique<Driver>(std::move(deps));
  node.driver->Start();
  node.took_over = false;
  node.reg = node.driver->settings().Reg;
  const uint64_t now = NowMs();
  node.next_poll = now + rng_.Below(kPollMs);
  node.next_tick = now + rng_.Below(kTickMs);
  node.next_link = now;
}

void World::StopDriver(Node& node, const std::string& why) {
  if (!node.driver) return;
  Note(Prefix(node) + "clean stop (" + why + ")");
  in_stop_ = true;
  Driver& driver = *node.driver;
  driver.RequestStop();
  if (ServerLink* link = driver.link()) {
    uint64_t wake = 0;
    for (int i = 0; i < 1000 && link->RunLoopPass(wake) != ServerLink::LoopPass::kEnded; ++i) {
    }
  }
  driver.WaitLinkStopped(0);
  // The journal's writer thread goes on through the stop; what the stop held was written by it.
  if (RecordJournal* journal = driver.journal()) journal->WriteRound();
  in_stop_ = false;
  CheckStopped(node, ScanDisk());
  node.driver.reset();
  node.lookups.clear();
  node.files.reset();
}

void World::KillDriver(Node& node, std::optional<std::size_t> held_at_death) {
  if (!node.driver) return;
  // The window counts to the moment of death, which may lie inside a step that ran on.
  const uint64_t died_ms = held_at_death ? node.died_ms : NowMs();
  // Only what was inside the window may go with the process; what it wrote stays in the
  // system's cache.
  const DiskView disk = ScanDisk(false);
  const std::size_t held = held_at_death ? *held_at_death : MemoryOnly(node);
  const std::size_t queued = node.driver->link() ? static_cast<std::size_t>(node.driver->link()->Queue().Count()) : 0;
  std::vector<uint64_t> missing;
  std::size_t in_window = 0;
  for (const auto& [id, line] : open_lines_) {
    if (line.node != node.index || line.instance != node.instance || disk.kept.count(id) || disk.set_aside.count(id)) {
      continue;
    }
    if (line.read_ms + kWindowMs > died_ms) {
      ++in_window;
    } else {
      missing.push_back(id);
    }
  }
  Note(Prefix(node) + "kill: " + std::to_string(queued) + " queued, " + std::to_string(held) + " held, " +
       std::to_string(in_window + missing.size()) + " lines only in memory");
  // Held records may be lost by count; a live record waiting for its reply only when the
  // world allowed a kill at such a moment and nothing keeps it on disk.
  if (missing.size() > held) {
    std::sort(missing.begin(), missing.end());
    Fail("after a kill only the window may be missing",
         std::to_string(missing.size()) + " lines lost, " + std::to_string(held) + " held in memory; first #" +
             std::to_string(missing.front()) + ", read " + std::to_string(died_ms - open_lines_[missing.front()].read_ms) +
             " ms before the kill");
  }
  const DiskView durable = ScanDisk(true);
  for (auto it = open_lines_.begin(); it != open_lines_.end();) {
    if (it->second.node != node.index || it->second.instance != node.instance) {
      ++it;
    } else if (!disk.kept.count(it->first) && !disk.set_aside.count(it->first)) {
      excused_.insert(it->first);
      ++result_.lost_in_window;
      it = open_lines_.erase(it);
    } else {
      // Written, its sync cut off by the kill: the system's cache keeps it until the next
      // start makes it durable.
      if (!durable.kept.count(it->first) && !durable.set_aside.count(it->first)) left_in_cache_[it->first] = node.index;
      ++it;
    }
  }
  node.files->Revoke();
  node.driver.reset();
  node.lookups.clear();
  node.files.reset();
}

// ---------------------------------------------------------------------------------------
// The scheduler

void World::LinkWaits(int index, uint64_t until_ms) {
  Node& node = *nodes_[static_cast<std::size_t>(index)];
  const bool was_busy = node.link_busy;
  node.link_busy = true;
  ++depth_;
  const std::string prefix = current_prefix_;
  RunUntil(until_ms, false);
  current_prefix_ = prefix;
  --depth_;
  node.link_busy = was_busy;
  if (NowMs() < until_ms) clock_.Advance(until_ms - NowMs());
}

bool World::NextTask(uint64_t until, bool top_level, Task& task) {
  Task best{UINT64_MAX, TaskKind::kWorld, -1};
  int ties = 0;
  const auto offer = [&](uint64_t at, TaskKind kind, int node) {
    if (at > until) return;
    if (at < best.at) {
      best = {at, kind, node};
      ties = 1;
    } else if (at == best.at && rng_.Below(static_cast<uint64_t>(++ties)) == 0) {
      // The seed orders tasks due at the same moment.
      best = {at, kind, node};
    }
  };
  for (const auto& node : nodes_) {
    if (node->driver && !node->disk_busy && !node->dead) {
      // A poll with nothing to read and no packet begun changes nothing: skipped, to keep
      // worlds quick. It stays on its 5 ms grid.
      if (node->device.waiting() > 0 || node->device.lost() ||
          node->driver->SerialPortDriver1().PacketStartTick() != -1) {
        const uint64_t now = NowMs();
        if (node->next_poll < now) node->next_poll = now + (kPollMs - (now - node->next_poll) % kPollMs) % kPollMs;
        offer(node->next_poll, TaskKind::kPoll, node->index);
      }
      offer(node->next_tick, TaskKind::kTick, node->index);
      if (!node->link_busy && node->driver->link()) offer(node->next_link, TaskKind::kLink, node->index);
      for (const auto& [at, job] : node->lookups) offer(at, TaskKind::kLookup, node->index);
    } else if (node->driver && node->disk_busy && !node->dead && !node->journal_busy && node->driver->journal() &&
               node->driver->journal()->PendingEntries() > 0) {
      // The journal's writer is a thread of its own: another thread's slow disk step does not
      // hold it up.
      offer(NowMs() + kPollMs, TaskKind::kJournal, node->index);
    }
    if (!calm_) offer(node->next_line, TaskKind::kFeed, node->index);
    if (top_level && node->restart_at) offer(*node->restart_at, TaskKind::kProcess, node->index);
    if (top_level && pending_kill_[node->index]) offer(*pending_kill_[node->index], TaskKind::kProcess, node->index);
    if (top_level && pending_stop_[node->index]) offer(*pending_stop_[node->index], TaskKind::kProcess, node->index);
    if (top_level && pending_power_cut_ && node->index == 0) offer(*pending_power_cut_, TaskKind::kProcess, 0);
  }
  if (!calm_) offer(next_world_event_, TaskKind::kWorld, -1);
  if (top_level) offer(next_check_, TaskKind::kCheck, -1);
  if (best.at == UINT64_MAX) return false;
  task = best;
  return true;
}

void World::RunUntil(uint64_t until, bool top_level) {
  Task task{};
  while (!violation_ && NextTask(until, top_level, task)) {
    if (task.at > NowMs()) clock_.Advance(task.at - NowMs());
    ++steps_;
    RunTask(task);
    if (depth_ == 0) FinishCrashes();
    if (stuck_.exchange(false)) Fail("wait past its bound", "a step was stuck for seconds of real time");
    if (top_level && options_.max_steps != 0 && steps_ >= options_.max_steps && !calm_) return;
  }
}

void World::RunTask(const Task& task) {
  Node* node = task.node >= 0 ? nodes_[static_cast<std::size_t>(task.node)].get() : nullptr;
  current_prefix_ = node != nullptr ? Prefix(*node) : std::string();
  const uint64_t now = NowMs();
  const bool outermost = step_started_ns_.load() == 0;
  task_starts_.push_back(now);
  if (outermost) step_started_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  switch (task.kind) {
    case TaskKind::kPoll:
      node->next_poll = now + kPollMs;
      if (node->poll_timer.IsActive()) node->driver->SerialPortDriver1().PollPort();
      AfterMain(*node);
      break;
    case TaskKind::kTick:
      node->next_tick = now + kTickMs;
      node->driver->Timer2Tick();
      // The journal's writer: a round on every tick (the link runs one itself when it waits).
      if (RecordJournal* journal = node->driver->journal()) journal->WriteRound();
      AfterMain(*node);
      break;
    case TaskKind::kLink:
      LinkPass(*node);
      break;
    case TaskKind::kFeed:
      Feed(*node);
      break;
    case TaskKind::kWorld:
      WorldEvent();
      break;
    case TaskKind::kCheck:
      next_check_ = now + kCheckMs;
      Check("check");
      break;
    case TaskKind::kProcess:
      ProcessEvent(*node);
      break;
    case TaskKind::kJournal: {
      const bool was = node->journal_busy;
      node->journal_busy = true;
      node->driver->journal()->WriteRound();
      node->journal_busy = was;
      break;
    }
    case TaskKind::kLookup: {
      // The lookup's thread: its answer wakes the link.
      auto due = std::min_element(node->lookups.begin(), node->lookups.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
      std::function<void()> job = std::move(due->second);
      node->lookups.erase(due);
      job();
      node->next_link = std::min(node->next_link, NowMs());
      break;
    }
  }
  if (outermost) step_started_ns_ = 0;
  task_starts_.pop_back();
}

void World::AfterMain(Node& node) {
  // The start's work on the spool runs on its writer, which has synced the folders it took over.
  if (node.driver && !node.took_over && !node.dead && node.driver->keeper() && node.driver->keeper()->FirstJobDone()) {
    node.took_over = true;
    std::erase_if(left_in_cache_, [&](const auto& entry) { return entry.second == node.index; });
  }
  // The link thread wakes at once when something is queued for it.
  if (node.driver && node.driver->link() && !node.driver->link()->Queue().IsEmpty()) {
    node.next_link = std::min(node.next_link, NowMs());
  }
  CheckMemory(node);
}

void World::CheckMemory(Node& node) {
  if (!node.driver) return;
  const std::size_t queued =
      node.driver->link() ? static_cast<std::size_t>(node.driver->link()->Queue().Count()) : 0;
  if (queued > static_cast<std::size_t>(TSendQueue::kSlotCount)) {
    Fail("the queue stays within its ring", Prefix(node) + std::to_string(queued) + " queued");
  }
  const std::size_t held = node.driver->keeper() ? node.driver->keeper()->HeldCount() : 0;
  if (held > SpoolKeeper::kHoldLimit) {
    Fail("memory held stays within its limit", Prefix(node) + std::to_string(held) + " records held");
  }
  if (const RecordJournal* journal = node.driver->journal()) {
    if (journal->PendingEntries() > RecordJournal::kMaxPendingEntries) {
      Fail("memory held stays within its limit",
           Prefix(node) + std::to_string(journal->PendingEntries()) + " journal entries waiting for the writer");
    }
    // Every open entry stands for a record still in memory: queued, awaiting its reply, or
    // held, or a file written whose folder has not synced yet. One more would be a leak, and
    // the file could then never start afresh.
    const std::size_t unsynced = node.driver->keeper() ? node.driver->keeper()->UnsyncedCount() : 0;
    const std::size_t open = journal->OpenCount();
    if (open > queued + held + unsynced + 1) {
      Fail("memory held stays within its limit",
           Prefix(node) + std::to_string(open) + " journal entries open for " + std::to_string(queued) +
               " queued, " + std::to_string(held) + " held and " + std::to_string(unsynced) +
               " unsynced records");
    }
  }
}

void World::LinkPass(Node& node) {
  ServerLink* link = node.driver->link();
  node.link_busy = true;
  uint64_t wake = 0;
  const ServerLink::LoopPass pass = link->RunLoopPass(wake);
  node.link_busy = false;
  if (!node.driver) return;
  const uint64_t now = NowMs();
  if (pass == ServerLink::LoopPass::kWorked) {
    node.next_link = now;
  } else if (pass == ServerLink::LoopPass::kIdle) {
    const uint64_t wake_rel = wake == ServerLink::kNoDeadline ? UINT64_MAX : wake - kMonoStart;
    node.next_link = std::min(std::max(wake_rel, now + 1), now + ServerLink::kMaxIdleWaitMs);
  } else {
    node.next_link = UINT64_MAX;
  }
}

void World::Feed(Node& node) {
  const uint64_t now = NowMs();
  if (now >= end_of_trouble_) {
    node.next_line = UINT64_MAX;
    return;
  }
  if (now >= node.rate_until) {
    // Rates come in spells: idle, slow, busy, the full line.
    const uint64_t roll = rng_.Below(100);
    node.rate = roll < 15 ? 0 : roll < 40 ? 1 : roll < 70 ? 2 : 3;
    node.rate_until = now + rng_.Range(2000, 20000);
  }
  if (node.rate == 0) {
    node.next_line = node.rate_until;
    return;
  }
  std::string bytes;
  if (On(Fault::kNoise) && rng_.Chance(0.05)) {
    // Garbage that holds no R and no line feed, sometimes ended as a line of its own.
    const std::size_t n = rng_.Range(1, 30);
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>("ABC xyz019#\x01\xff"[rng_.Below(13)]);
    if (rng_.Chance(0.7)) bytes += "\r\n";
  }
  std::string line = EventLine(node.next_id++);
  if (!reg_.empty() && rng_.Chance(0.5)) {
    // An account the Reg filter knows: its first three digits are listed.
    static const char* kPrefixes[] = {"100", "200", "300", "400", "500"};
    line.replace(6, 3, kPrefixes[rng_.Below(5)]);
  }
  if (On(Fault::kNoise) && rng_.Chance(0.02)) line[8] = 'x';  // fails the account check
  if (On(Fault::kPartialLine) && rng_.Chance(0.03)) line.resize(rng_.Range(1, 13));
  bytes += line;
  node.device.Feed(bytes);
  // Rates: slow, busy, the full line at 9600 bit/s (15 bytes take about 16 ms).
  static const uint64_t kGap[4][2] = {{0, 0}, {500, 5000}, {50, 300}, {16, 20}};
  node.next_line = now + rng_.Range(kGap[node.rate][0], kGap[node.rate][1]);
}

void World::WorldEvent() {
  const uint64_t now = NowMs();
  next_world_event_ = now + rng_.Range(200, 3000);
  // Ends of earlier trouble.
  if (spool_unblock_at_ && now >= *spool_unblock_at_) {
    spool_blocked_ = false;
    spool_unblock_at_.reset();
    Note("spool folder writable again");
  }
  for (const auto& node : nodes_) {
    const int i = node->index;
    if (device_back_at_[i] && now >= *device_back_at_[i]) {
      node->device.SetLost(false);
      device_back_at_[i].reset();
      Note(Prefix(*node) + "serial device back");
    }
    if (outage_end_[i] && now >= *outage_end_[i]) {
      node->server->down = false;
      outage_end_[i].reset();
      Note(Prefix(*node) + "server back");
    }
  }
  if (calm_ || now >= end_of_trouble_) return;

  Node& node = *nodes_[rng_.Below(nodes_.size())];
  const int i = node.index;
  switch (rng_.Below(8)) {
    case 0:
      if (On(Fault::kOutage) && !outage_end_[i]) {
        node.server->down = true;
        outage_end_[i] = now + rng_.Range(1000, 20000);
        Note(Prefix(node) + "server outage");
      }
      break;
    case 1:
      if (On(Fault::kDeviceLoss) && !device_back_at_[i]) {
        node.device.SetLost(true);
        device_back_at_[i] = now + rng_.Range(100, 12000);
        Note(Prefix(node) + "serial device lost");
      }
      break;
    case 2:
      if (On(Fault::kSpoolUnwritable) && !spool_unblock_at_) {
        spool_blocked_ = true;
        spool_unblock_at_ = now + rng_.Range(500, 3000);
        Note("spool folder unwritable");
      } else if (On(Fault::kPowerCut) && !pending_power_cut_ && disk_rng_.Chance(0.3)) {
        pending_power_cut_ = now;
      }
      break;
    case 3:
      if (On(Fault::kWallJump)) {
        const int kind = static_cast<int>(rng_.Below(3));
        const DateTime jump = kind == 0 ? -1.0 / 24 : kind == 1 ? 1.0 : -1.0 / 24;
        clock_.SetWallTime(clock_.Now() + jump);
        Note(kind == 0 ? "wall clock back an hour" : kind == 1 ? "wall clock forward a day" : "DST fall-back");
      }
      break;
    case 4:
      if (node.driver && !node.restart_at && !pending_kill_[i] && (On(Fault::kKill) || On(Fault::kKillLive))) {
        pending_kill_[i] = now;
        kill_attempts_[i] = 0;
      }
      break;
    case 5:
      if (node.driver && On(Fault::kStop) && !pending_kill_[i]) pending_stop_[i] = now;
      break;
    case 6:
      if (On(Fault::kNonRegularFile) && fifos_.size() < 2) {
        const std::string pipe = node.spool_folder + "AAAAAAA" + std::to_string(fifos_.size()) + ".dd8";
        disk_.PlaceOther(pipe);
        fifos_.push_back(pipe);
        Note("named pipe placed among the spool files");
      }
      break;
    default:
      break;
  }
}

void World::ProcessEvent(Node& node) {
  const int i = node.index;
  const uint64_t now = NowMs();
  if (i == 0 && pending_power_cut_ && *pending_power_cut_ <= now) {
    bool live = false;
    for (const auto& n : nodes_) {
      live = live || (n->driver && n->driver->link() && !n->driver->link()->Queue().IsEmpty());
    }
    if (live && !On(Fault::kKillLive)) {
      pending_power_cut_ = now + 50;
      return;
    }
    if (On(Fault::kCrashInStep) && power_cut_after_ops_ == 0 && step_rng_.Chance(0.5)) {
      // At one of the next changing disk steps; if none comes, between steps a little later.
      power_cut_after_ops_ = static_cast<int>(step_rng_.Range(1, 12));
      pending_power_cut_ = now + 3000;
      return;
    }
    power_cut_after_ops_ = 0;
    pending_power_cut_.reset();
    PowerCut();
    return;
  }
  if (pending_stop_[i] && *pending_stop_[i] <= now) {
    pending_stop_[i].reset();
    if (!node.driver) return;
    StopDriver(node, "operator");
    node.restart_at = now + rng_.Range(0, 5000);
    return;
  }
  if (pending_kill_[i] && *pending_kill_[i] <= now) {
    const bool live = node.driver && node.driver->link() && !node.driver->link()->Queue().IsEmpty();
    if (node.driver && live && !On(Fault::kKillLive)) {
      // Kills only at a moment with nothing live in memory, while that kind is off.
      pending_kill_[i] = ++kill_attempts_[i] < 40 ? std::optional<uint64_t>(now + 50) : std::nullopt;
      return;
    }
    if (node.driver && On(Fault::kCrashInStep) && On(Fault::kKillLive) && node.kill_after_ops == 0 &&
        step_rng_.Chance(0.5)) {
      node.kill_after_ops = static_cast<int>(step_rng_.Range(1, 12));
      pending_kill_[i] = now + 3000;
      return;
    }
    node.kill_after_ops = 0;
    pending_kill_[i].reset();
    if (!node.driver) return;
    KillDriver(node);
    node.restart_at = now + rng_.Range(0, 5000);
    return;
  }
  if (node.restart_at && *node.restart_at <= now) {
    node.restart_at.reset();
    if (!node.driver) StartDriver(node);
  }
}

// ---------------------------------------------------------------------------------------
// The checker

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

uint64_t LeValue(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The journal's entries, read here apart from the core's own reader: 44 bytes each, a mark,
// the kind (1 a record, 2 its release), the payload length, the sequence number, the type,
// up to 20 bytes of payload and a CRC-32 over the first 40 bytes. Bytes that are no whole
// entry (a torn write) are stepped over.
constexpr std::size_t kJournalEntry = 44;
constexpr uint32_t kJournalMark = 0x4C4E524A;

uint32_t Crc32(const uint8_t* data, std::size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The event records a journal holds that were never released, by payload.
std::vector<std::vector<uint8_t>> UnreleasedEvents(const std::vector<uint8_t>& bytes) {
  std::map<uint64_t, std::vector<uint8_t>> open;
  std::size_t at = 0;
  while (at + kJournalEntry <= bytes.size()) {
    const uint8_t* entry = bytes.data() + at;
    if (LeValue(entry, 4) != kJournalMark || LeValue(entry + 40, 4) != Crc32(entry, 40)) {
      ++at;
      continue;
    }
    const uint64_t seq = LeValue(entry + 8, 8);
    const uint32_t type = static_cast<uint32_t>(LeValue(entry + 16, 4));
    if (entry[4] == 1 && entry[5] == TEventRecord::kSize && (type == mtEvent || type == mtStoredEvent)) {
      open[seq].assign(entry + 20, entry + 20 + TEventRecord::kSize);
    } else if (entry[4] == 2) {
      open.erase(seq);
    }
    at += kJournalEntry;
  }
  std::vector<std::vector<uint8_t>> events;
  for (auto& [seq, payload] : open) events.push_back(std::move(payload));
  return events;
}

}  // namespace

DiskView World::ScanDisk(bool durable) const {
  DiskView view;
  const auto files_of = [&](const std::string& folder) {
    return durable ? disk_.DurableFiles(folder) : disk_.Files(folder);
  };
  const auto take_file = [&](const std::string& name, const std::vector<uint8_t>& bytes, bool count_spool) {
    const bool set_aside = name.find(".bad") != std::string::npos;
    const bool temp = name.find(".tmp") != std::string::npos;
    const bool spool = Lower(name).ends_with(".dd8");
    if (!set_aside && !temp && !spool) return;
    if (spool && count_spool) ++view.spool_files;
    if (bytes.size() != 4 + TEventRecord::kSize || GetLe32(bytes.data()) != mtStoredEvent) return;
    const uint64_t id = IdOfRecord(bytes.data() + 4, first_number_);
    (set_aside ? view.set_aside : view.kept).insert(id);
  };
  std::set<std::string> folders;
  for (const auto& node : nodes_) folders.insert(SimDisk::Clean(node->spool_folder));
  for (const std::string& folder : folders) {
    for (const auto& [name, bytes] : files_of(folder)) take_file(name, bytes, true);
  }
  for (const auto& node : nodes_) {
    // What a stop could not put into the spool: the next start takes it back.
    for (const auto& [name, bytes] : files_of(node->work_dir + "/fallback")) {
      take_file(name, bytes, true);
    }
    // Records the journal holds unreleased: the next start spools them.
    for (const auto& [name, bytes] : files_of(node->work_dir)) {
      if (!name.starts_with("records") || !name.ends_with(".journal")) continue;
      for (const std::vector<uint8_t>& payload : UnreleasedEvents(bytes)) {
        view.kept.insert(IdOfRecord(payload.data(), first_number_));
        ++view.journaled;
      }
    }
  }
  return view;
}

std::error_code World::DiskStep(int index, SimFiles::Op op, const std::string& path) {
  using Op = SimFiles::Op;
  const bool changes = op == Op::kCreate || op == Op::kOpenAppend || op == Op::kWrite || op == Op::kSync ||
                       op == Op::kPublish || op == Op::kReplace || op == Op::kSyncFolder;
  // A crash armed for inside a step comes at a changing step: that step never happens.
  if (changes && CrashInStep(index)) return std::make_error_code(std::errc::io_error);
  // Time spent on the step; with two drivers the other one runs meanwhile.
  uint64_t spend = changes ? disk_rng_.Below(2) : 0;
  if (On(Fault::kSlowDisk) && disk_rng_.Chance(0.05)) spend += disk_rng_.Range(5, 300);
  if (spend > 0) {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    const uint64_t until = NowMs() + spend;
    if (two_nodes_) {
      const bool was = node.disk_busy;
      const bool journal_was = node.journal_busy;
      node.disk_busy = true;
      node.journal_busy = journal_was || path.ends_with(".journal");
      ++depth_;
      RunUntil(until, false);
      --depth_;
      node.disk_busy = was;
      node.journal_busy = journal_was;
    }
    if (NowMs() < until) clock_.Advance(until - NowMs());
  }
  const bool in_spool = path.find("/spool") != std::string::npos;
  if (spool_blocked_ && in_spool &&
      (op == Op::kCreate || op == Op::kPublish || op == Op::kReplace || op == Op::kCreateFolders)) {
    return std::make_error_code(std::errc::permission_denied);
  }
  if (On(Fault::kDiskErrors) && changes && disk_rng_.Chance(0.01)) {
    static const std::errc kErrors[] = {std::errc::no_space_on_device, std::errc::io_error,
                                        std::errc::permission_denied, std::errc::file_too_large};
    const std::errc error = kErrors[disk_rng_.Below(4)];
    Note(std::string("disk: ") + std::make_error_code(error).message() + " on " + SimDisk::NameOf(path));
    return std::make_error_code(error);
  }
  if (op == Op::kRemove && in_spool) {
    // A spool file goes only once the server has answered its own message.
    std::string lower = SimDisk::NameOf(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::optional<std::vector<uint8_t>> bytes = disk_.Contents(path);
    if (lower.ends_with(".dd8") && bytes && bytes->size() == 4 + TEventRecord::kSize &&
        GetLe32(bytes->data()) == mtStoredEvent) {
      const uint64_t id = IdOfRecord(bytes->data() + 4, first_number_);
      Note("[d" + std::to_string(index) + "] removes " + SimDisk::NameOf(path) + " #" + std::to_string(id));
      if (!acknowledged_.count(id)) {
        Fail("no spool file removed unless its message was acknowledged",
             SimDisk::NameOf(path) + " (#" + std::to_string(id) + ") removed; the server never acknowledged it");
      }
    }
  }
  return {};
}

Resolver::Answer World::LookupAnswer() {
  const uint64_t roll = calm_ ? 0 : step_rng_.Below(20);
  Resolver::Answer answer{Resolver::Outcome::kFound, {ModelServer::kAddress}};
  if (roll == 15 || roll == 16) answer.addresses = {"10.9.9.9", ModelServer::kAddress};  // an old address first
  if (roll == 17) answer.addresses = {"10.9.9.9"};                                       // moved, stale
  if (roll == 18) answer = {Resolver::Outcome::kNotFound, {}};
  if (roll == 19) answer = {Resolver::Outcome::kFailed, {}};
  static const char* kOutcomes[] = {"found", "not found", "failed"};
  std::string text = std::string("lookup of the server's name: ") + kOutcomes[static_cast<int>(answer.outcome)];
  for (const std::string& address : answer.addresses) text += " " + address;
  Note(text);
  return answer;
}

void World::PowerCut() {
  Note("power cut");
  for (const auto& node : nodes_) {
    if (node->files) node->files->Revoke();
  }
  disk_.PowerCut();
  std::size_t held = 0;
  for (const auto& node : nodes_) held += MemoryOnly(*node);
  PowerCutBooks(held, NowMs());
}

std::size_t World::MemoryOnly(Node& node) {
  if (!node.driver) return 0;
  std::size_t count = node.driver->keeper() ? node.driver->keeper()->HeldCount() : 0;
  if (RecordJournal* journal = node.driver->journal()) count += journal->NotOnDiskCount();
  return count;
}

bool World::CrashInStep(int index) {
  if (in_stop_ || calm_) return false;
  Node& node = *nodes_[static_cast<std::size_t>(index)];
  if (power_cut_after_ops_ > 0 && --power_cut_after_ops_ == 0) {
    Note("power cut inside a step, at " + std::string(node.dead ? "a dead process's" : "a") + " disk step");
    pending_power_cut_.reset();
    power_cut_in_step_ = true;
    for (const auto& n : nodes_) {
      if (!n->dead) {
        n->held_at_death = MemoryOnly(*n);
        n->died_ms = task_starts_.empty() ? NowMs() : task_starts_.back();
      }
      n->dead = true;
      if (n->files) n->files->Revoke();
    }
    disk_.PowerCut();
    return true;
  }
  if (node.kill_after_ops > 0 && --node.kill_after_ops == 0) {
    std::string journal_state;
    if (node.driver && node.driver->journal()) {
      journal_state = " (journal: " + std::to_string(node.driver->journal()->OpenCount()) + " open, " +
                      std::to_string(node.driver->journal()->PendingEntries()) + " entries waiting for the writer)";
    }
    Note(Prefix(node) + "kill inside a step" + journal_state);
    pending_kill_[index].reset();
    node.dead = true;
    node.held_at_death = MemoryOnly(node);
    node.died_ms = task_starts_.empty() ? NowMs() : task_starts_.back();
    if (node.files) node.files->Revoke();
    return true;
  }
  return false;
}

void World::FinishCrashes() {
  const uint64_t now = NowMs();
  if (power_cut_in_step_) {
    power_cut_in_step_ = false;
    std::size_t held = 0;
    for (const auto& node : nodes_) held += node->held_at_death;
    PowerCutBooks(held, nodes_.front()->died_ms);
    for (const auto& node : nodes_) node->dead = false;
    return;
  }
  for (const auto& node : nodes_) {
    if (!node->dead) continue;
    node->dead = false;
    KillDriver(*node, node->held_at_death);
    node->restart_at = now + rng_.Range(0, 5000);
  }
}

void World::PowerCutBooks(std::size_t held, uint64_t died_ms) {
  // What is left on disk decides; the processes are gone with all they held.
  const DiskView disk = ScanDisk(false);
  std::vector<uint64_t> missing;
  for (auto it = open_lines_.begin(); it != open_lines_.end();) {
    if (disk.kept.count(it->first) || disk.set_aside.count(it->first)) {
      ++it;
      continue;
    }
    // A kill left it unsynced and no start came before the cut: the two together took it.
    if (it->second.read_ms + kWindowMs <= died_ms && !left_in_cache_.count(it->first)) missing.push_back(it->first);
    excused_.insert(it->first);
    ++result_.lost_in_window;
    it = open_lines_.erase(it);
  }
  if (missing.size() > held) {
    std::sort(missing.begin(), missing.end());
    Fail("after a power cut only the window may be missing",
         std::to_string(missing.size()) + " lines lost, " + std::to_string(held) + " held in memory; first #" +
             std::to_string(missing.front()));
  }
  const uint64_t now = NowMs();
  for (const auto& node : nodes_) {
    node->driver.reset();
    node->lookups.clear();
    node->files.reset();
    pending_kill_[node->index].reset();
    pending_stop_[node->index].reset();
    node->kill_after_ops = 0;
    node->restart_at = now + rng_.Range(0, 5000);
  }
  left_in_cache_.clear();
}

void World::Check(const char*) {
  const DiskView disk = ScanDisk();
  // A file leaves the spool only when the server has acknowledged its own message.
  for (const uint64_t id : previous_disk_) {
    if (!disk.kept.count(id) && !disk.set_aside.count(id) && !acknowledged_.count(id) && !left_in_cache_.count(id)) {
      const DiskView cached = ScanDisk(false);
      Fail("no spool file removed unless its message was acknowledged",
           "#" + std::to_string(id) + " left the disk; the server never acknowledged it" +
               (cached.kept.count(id) ? " (still there, but a power cut now could lose it)" : ""));
      return;
    }
  }
  previous_disk_ = disk.kept;
  for (const auto& node : nodes_) CheckMemory(*node);
  // Every line is answered, on disk, or inside the window; what sits in memory is counted.
  std::size_t memory = 0;
  for (const auto& node : nodes_) {
    if (!node->driver) continue;
    if (node->driver->keeper()) memory += node->driver->keeper()->HeldCount();
    if (node->driver->link()) memory += static_cast<std::size_t>(node->driver->link()->Queue().Count());
  }
  std::vector<uint64_t> missing;
  const uint64_t now = NowMs();
  for (const auto& [id, line] : open_lines_) {
    if (disk.kept.count(id) || disk.set_aside.count(id) || left_in_cache_.count(id) || now - line.read_ms < kWindowMs) {
      continue;
    }
    missing.push_back(id);
  }
  if (missing.size() > memory) {
    std::sort(missing.begin(), missing.end());
    const DiskView cached = ScanDisk(false);
    Fail("every line acknowledged, on disk or inside the window",
         std::to_string(missing.size()) + " lines nowhere, " + std::to_string(memory) + " records in memory; first #" +
             std::to_string(missing.front()) +
             (cached.kept.count(missing.front()) ? " (written, but a power cut now could lose it)" : ""));
  }
}

void World::CheckStopped(Node& node, const DiskView& disk) {
  for (const auto& [id, line] : open_lines_) {
    if (line.node != node.index || line.instance != node.instance) continue;
    if (disk.kept.count(id) || disk.set_aside.count(id)) continue;
    const std::size_t held = node.driver && node.driver->keeper() ? node.driver->keeper()->HeldCount() : 0;
    Fail("a clean stop keeps every line", "#" + std::to_string(id) + " neither acknowledged nor on disk after the stop (" +
                                              std::to_string(held) + " records were still held in memory, " +
                                              std::to_string(disk.journaled) + " records in the journals)");
    return;
  }
}

bool World::Drained() const {
  if (NowMs() - last_read_ms_ < 2000) return false;
  for (const auto& node : nodes_) {
    if (!node->driver || node->device.waiting() > 0) return false;
    if (node->driver->keeper() && node->driver->keeper()->HeldCount() > 0) return false;
    if (node->driver->link() && !node->driver->link()->Queue().IsEmpty()) return false;
  }
  return ScanDisk(false).spool_files == 0;
}

WorldResult World::Run() {
  ChooseWorld();
  for (const auto& node : nodes_) StartDriver(*node);
  trace_.echo = options_.verbose;
  Note(result_.world);
  try {
    RunUntil(end_of_trouble_, true);
    if (!violation_) {
      // The calm end: a healthy server, every port back, the spool writable, every driver
      // running and allowed to connect.
      calm_ = true;
      Note("calm from here on");
      uint64_t now = NowMs();
      next_world_event_ = now;
      spool_unblock_at_ = now;
      for (int i = 0; i < 2; ++i) {
        device_back_at_[i] = now;
        outage_end_[i] = now;
        pending_kill_[i].reset();
        pending_stop_[i].reset();
      }
      power_cut_after_ops_ = 0;
      for (const auto& node : nodes_) node->kill_after_ops = 0;
      WorldEvent();
      for (const auto& node : nodes_) {
        node->server->calm = true;
        if (node->driver && node->driver->link() && !node->driver->link()->ReconnectAllowed()) {
          StopDriver(*node, "restart after the server denied access");
        }
        if (!node->driver) StartDriver(*node);
      }
      // A long backlog drains at the replay's pace: time is given while it shrinks.
      uint64_t limit = NowMs() + kCalmLimitMs;
      std::size_t open_at_limit = open_lines_.size();
      while (!violation_ && !Drained()) {
        if (NowMs() >= limit) {
          if (open_lines_.size() >= open_at_limit || NowMs() >= kCalmLimitMs * 6) break;
          open_at_limit = open_lines_.size();
          limit = NowMs() + kCalmLimitMs / 5;
        }
        RunUntil(NowMs() + 1000, true);
      }
      if (!violation_) Check("end");
      if (!violation_) {
        const DiskView disk = ScanDisk(false);
        result_.set_aside = disk.set_aside.size();
        std::vector<uint64_t> missing;
        for (const auto& [id, line] : open_lines_) {
          bool reached = false;
          for (const auto& node : nodes_) reached = reached || node->server->received.count(id) > 0;
          if (!disk.set_aside.count(id) && !reached) missing.push_back(id);
        }
        if (!missing.empty()) {
          std::sort(missing.begin(), missing.end());
          Fail("after a calm end every line reached the server",
               std::to_string(missing.size()) + " lines never received; first #" + std::to_string(missing.front()) +
                   (disk.kept.count(missing.front()) ? " (still in the spool)" : " (nowhere)"));
        } else if (disk.spool_files > 0) {
          Fail("after a calm end the spool is empty", std::to_string(disk.spool_files) + " spool files left");
        }
      }
    }
  } catch (const std::exception& e) {
    Fail("the world ran", std::string("exception: ") + e.what());
  }
  for (const auto& node : nodes_) {
    for (const auto& [id, count] : node->server->received) {
      if (count > 1) result_.duplicates += static_cast<uint64_t>(count - 1);
    }
  }
  result_.acknowledged = acknowledged_.size();
  result_.step = steps_;
  result_.sim_seconds = static_cast<double>(NowMs()) / 1000.0;
  if (violation_) {
    result_.passed = false;
    result_.invariant = violation_->invariant + ": " + violation_->detail;
    result_.trace = trace_.Text();
  }
  return result_;
}

}  // namespace

WorldResult RunWorld(const WorldOptions& options) {
  World world(options);
  return world.Run();
}

}  // namespace drv::sim
