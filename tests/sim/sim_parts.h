#pragma once

// The pieces of the simulated world that stand in for the outside: the random source, the
// trace, the serial line and the message server.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receiver/poll_timer.h"
#include "receiver/serial_device.h"
#include "serverlink/tcp_connection.h"
#include "sim/faults.h"

namespace drv::sim {

// A small, fully reproducible generator (splitmix64): the same seed gives the same world
// with any standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

 private:
  uint64_t state_;
};

// The last events of the world, for the report of a failure.
class Trace {
 public:
  static constexpr std::size_t kKept = 80;
  void Add(uint64_t now_ms, const std::string& text);
  std::string Text() const;
  bool echo = false;  // every event to stderr as it happens

 private:
  std::deque<std::string> lines_;
};

// Turns the bytes a driver took from its port into the event lines it must deliver, the way
// the receiver's protocol defines them: 15 bytes ending in a line feed, an R first, five
// account digits, the Reg filter on the first three.
class LineReference {
 public:
  struct Line {
    uint64_t id = 0;
    bool accepted = false;
  };
  void Reset() { count_ = 0; }
  std::optional<Line> Take(uint8_t byte, const std::string& reg);

 private:
  uint8_t buffer_[15] = {};
  int count_ = 0;
};

// The identity of a generated line: account digits (5) and event code digits (2).
std::string EventLine(uint64_t id);
uint64_t IdOfRecord(const uint8_t* payload20, int32_t first_number);

// A serial line fed by the world. Bytes that arrive while the port is closed or the device
// is gone never reach the driver.
class SimSerialDevice final : public SerialDevice {
 public:
  bool Open(const std::string&) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  std::optional<size_t> BytesWaiting() override;
  std::optional<size_t> Read(uint8_t* buffer, size_t max) override;
  bool ApplyLineSettings(const LineSettings&) override { return !lost_; }
  bool Purge(bool in, bool) override;
  bool SetDTR(bool) override { return !lost_; }
  bool SetRTS(bool) override { return !lost_; }

  void Feed(const std::string& bytes);
  void SetLost(bool lost);
  bool lost() const { return lost_; }
  std::size_t waiting() const { return input_.size(); }

  // Every byte the driver takes, in order.
  std::function<void(uint8_t)> on_read;

 private:
  bool open_ = false;
  bool lost_ = false;
  std::deque<uint8_t> input_;
};

class SimPollTimer final : public PollTimer {
 public:
  void Start(uint32_t) override { active_ = true; }
  void Stop() override { active_ = false; }
  bool IsActive() const override { return active_; }

 private:
  bool active_ = false;
};

// What the world lends the model server and its connections.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual uint64_t NowMs() const = 0;
  // The link thread of driver `node` waits until `until_ms`: the world runs everything else
  // that is due meanwhile.
  virtual void LinkWaits(int node, uint64_t until_ms) = 0;
  virtual void Note(const std::string& text) = 0;
  virtual void Violation(const std::string& invariant, const std::string& detail) = 0;
};

// One reply frame on its way back, and what it tells the checker once it has been read whole.
struct ReplyChunk {
  std::vector<uint8_t> bytes;
  uint64_t available_ms = 0;
  std::size_t taken = 0;
  uint32_t reply_type = 0;
  uint32_t answered_type = 0;        // type of the message it answers; 0 for an unsolicited frame
  std::optional<uint64_t> record_id;  // the event record of that message
  bool last_piece = true;            // the end of a frame split into pieces
};

struct ConnectionState {
  bool open = false;
  std::optional<uint64_t> closed_at_ms;  // the server closes at that moment
  std::deque<ReplyChunk> incoming;
};

// The message server: answers each frame the driver writes according to the world's fault
// choices, and keeps what it received and what the driver read of its acknowledgements.
class ModelServer {
 public:
  struct Probabilities {
    double late = 0, never = 0, twice = 0, extra_before = 0, extra_after = 0, wrong_type = 0, partial = 0,
           byte_by_byte = 0, close_after_read = 0, poll = 0, disconnect = 0, drop_link = 0, access_denied = 0,
           refuse = 0, hang = 0;
  };

  ModelServer(int node, Scheduler& scheduler, Rng& rng, int32_t first_number);

  std::unique_ptr<TcpConnection> MakeConnection();

  std::string prefix;  // put before every trace line of this server
  // The one address the server listens at.
  static constexpr const char kAddress[] = "127.0.0.1";
  bool down = false;   // refuses every connect (an outage)
  bool calm = false;   // answers everything at once, no faults
  Probabilities p;

  // Called when the driver has read the whole reply to a record: acknowledged.
  std::function<void(uint64_t id)> on_acknowledged;
  std::map<uint64_t, int> received;  // record id -> times received
  uint64_t frames = 0;
  uint64_t connects = 0;

 private:
  friend class ModelConnection;
  void OnFrame(ConnectionState& state, std::span<const uint8_t> frame);
  void OnChunkRead(const ReplyChunk& chunk);
  void Note(const std::string& text);

  int node_;
  Scheduler& scheduler_;
  Rng& rng_;
  int32_t first_number_;
};

}  // namespace drv::sim
