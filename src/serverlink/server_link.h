#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/operator_notice.h"
#include "base/reporting.h"
#include "base/settings.h"
#include "base/version.h"
#include "serverlink/host_lookup.h"
#include "serverlink/link_observer.h"
#include "serverlink/link_spool.h"
#include "serverlink/resolver.h"
#include "serverlink/send_queue.h"
#include "serverlink/server_host.h"
#include "serverlink/server_link_port.h"
#include "serverlink/tcp_connection.h"

namespace drv {

struct ServerLinkConfig {
  const Clock& clock;
  // A fresh, unconnected client for every attempt.
  std::function<std::unique_ptr<TcpConnection>()> make_connection;
  // [ServerHost], read again before every attempt so an edit takes effect at the next one.
  std::function<ServerHostSettings()> read_server_host;
  // [ServerHost] as found, telling a missing file or section apart from defaults; when set,
  // used instead of read_server_host, and a file caught half-written keeps the last good
  // address and port.
  std::function<ServerHostReading()> read_server_host_section = nullptr;
  // Looks host names up on a thread of its own; null: the connection gets the name as it is.
  std::shared_ptr<Resolver> resolver = nullptr;
  // Starts the lookup thread's job (HostLookup::ThreadStarter); null: a thread of its own.
  std::function<void(std::function<void()> job)> start_lookup_thread = nullptr;
  std::string com_port;
  int32_t first_number = 31;
  std::function<bool()> port_open;
  LinkObserver& observer;
  LinkSpool& spool;
  std::string version_text = kFileVersion;
  // Faults of the link thread that no step handles; null: they are dropped.
  Reporter* reporter = nullptr;
};

// The link thread: keeps one TCP connection to the message server, greets it, sends the
// queued messages one per step with one reply read each, keeps an idle connection alive,
// obeys the server's commands and reconnects. Step() is one step of that machine and is
// what tests drive; Start() runs it on its own thread.
//
// Delivery is at least once: a queued message leaves the queue only when a valid reply to
// it has been read. A message is answered by the frame that follows it or by none: while a
// reply is owed nothing else is written, and frames the server sends unasked are read and
// handled before the next write, so a late or extra frame is never taken for another
// message's reply. A reply also names the message it answers by its sequence number, where
// the server fills that in: incoming sequences used to be ignored, but position alone cannot
// tell a doubled or late reply from the next message's. A connection is taken as echoing once
// a reply carries its message's own nonzero number, or the number of an earlier message of
// the same connection; there a reply with another number answers nothing and is handled as
// unsolicited. A server that puts 0 there is paired by position. When a connection ends for any reason, the records it had not delivered
// and every record still queued go to the spool before anything else happens.
class ServerLink final : public ServerLinkPort {
 public:
  static constexpr int kConnectTimeoutMs = 2500;
  static constexpr int kReplyReadTimeoutMs = 1000;
  // One reply, header and body, must be complete within this, however it trickles in.
  static constexpr uint64_t kReplyDeadlineMs = 5000;
  static constexpr uint64_t kReconnectIntervalMs = 5000;
  static constexpr uint64_t kKeepAliveIntervalMs = 500;
  static constexpr int32_t kErrorLimit = 20;
  // A body piece that times out is asked for again, a few times within the reply deadline.
  static constexpr int kMaxBodyRetries = 3;
  static constexpr uint64_t kNoDeadline = UINT64_MAX;
  // Longest idle sleep before the loop looks again, whatever the deadline says.
  static constexpr uint64_t kMaxIdleWaitMs = 250;
  // How long an attempt waits for a name lookup before it gives up; the lookup goes on and
  // its answer serves the next attempt.
  static constexpr uint64_t kLookupWaitMs = 4000;
  // Addresses of one name tried within one attempt, each with the full connect time-out.
  static constexpr std::size_t kMaxAddressesPerAttempt = 4;

  explicit ServerLink(ServerLinkConfig config);
  ~ServerLink() override;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // ServerLinkPort
  bool ServerConnected() const override { return server_connected_.load(); }
  bool ConnectionEstablished() const override { return established_.load(); }
  bool EnqueueMessage(uint32_t type, std::span<const uint8_t> payload) override;
  bool EnqueueReplayed(uint32_t type, std::span<const uint8_t> payload, const std::string& path) override;
  bool EnqueueJournaled(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) override;
  bool EnqueueHeld(uint32_t type, std::span<const uint8_t> payload, uint64_t held_id) override;

  // Exactly one step: connected step, connection attempt, or the waiting or denied state.
  // True when it wrote or read something, so the next step may follow at once.
  bool Step();

  // Thread control. RequestStop forbids reconnecting and ends the loop after its step; the
  // loop then spools what is undelivered and closes the connection. WaitStopped is true once
  // the loop has ended. The destructor stops and joins.
  void Start();
  void RequestStop();
  bool WaitStopped(int timeout_ms);
  // One pass of the thread's loop, for a host that runs the loop on its own schedule instead
  // of Start() (the simulator). kIdle: the thread would now sleep until `wake_at_ms`, an
  // enqueue or a stop. kEnded: the loop has ended, as the thread's does, and WaitStopped is
  // true from then on.
  enum class LoopPass { kWorked, kIdle, kEnded };
  LoopPass RunLoopPass(uint64_t& wake_at_ms);
  // Spools the records that wait in the queue behind the one in flight, from any thread:
  // at a stop they must not depend on how long the link thread still takes.
  void SpoolWaiting();

  // State for the window, the supervision and tests.
  int32_t ErrorCount() const { return error_count_; }
  bool Accepted() const { return accepted_; }
  // A frame was written and its reply has not been read yet.
  bool ReplyOwed() const { return awaited_.has_value(); }
  bool ReconnectAllowed() const { return reconnect_allowed_.load(); }
  const TSendQueue& Queue() const { return queue_; }
  // Events the server has answered: live ones by any reply, replayed ones by their
  // acknowledgement.
  uint64_t EventsDelivered() const { return events_delivered_.load(); }
  uint64_t ConnectionAttempts() const { return connection_attempts_.load(); }
  // Attempts that ended connected and greeted.
  uint64_t ConnectionsMade() const { return connections_made_.load(); }
  // Name lookups that have ended (answered or failed); from the link thread or while it is stopped.
  uint64_t LookupsEnded() const { return lookup_ ? lookup_->Sequence() : 0; }
  // Monotonic time the thread's loop last went round; a connect or a reply read is bounded,
  // so a stamp far in the past means the thread is stuck.
  uint64_t LastProgressMs() const { return last_progress_ms_.load(); }

 private:
  // The last frame written, whose reply is owed until read or until the connection ends.
  struct Awaited {
    bool keep_alive = false;
    uint32_t type = 0;
    MessageOrigin origin = MessageOrigin::kConnection;
    std::string spool_path;
    uint64_t written_ms = 0;
    uint64_t record_id = 0;  // the queued message's journal entry or held record
    int64_t sequence = 0;  // keep-alives go with 0
  };

  // An attempt waiting for its name lookup.
  struct PendingAttempt {
    ServerHostSettings host;
    uint64_t started_ms = 0;
    uint64_t lookups_before = 0;
  };

  enum class ReadOutcome {
    kReply,       // a whole frame; the buffer holds its message (empty for length 0)
    kNoReply,     // nothing arrived in time; the stream is still in step
    kOutOfStep,   // part of a frame, a wrong mark or an impossible length: the stream is lost
    kClosed,      // the connection closed or broke
  };

  void Execute();
  // True when the next step can have no effect, so the loop may sleep until an enqueue, a
  // stop request or wake_at_ms (monotonic; kNoDeadline when only those events matter).
  bool CanSkipStep(uint64_t& wake_at_ms) const;

  bool ConnectedStep();
  // Reads the owed reply, within the reply deadline counted from the write.
  bool AwaitReply();
  // Whether a reply with `sequence` answers the awaited message; learns the echo meanwhile.
  bool AnswersAwaited(int64_t sequence);
  // Reads one frame the server sent unasked and obeys it; it answers no message.
  bool ReadUnsolicited();
  // What is written next: the queue's head, else a keep-alive when one is due.
  bool WriteNext();
  void ConnectionAttempt();
  // The [ServerHost] to use now; nothing when no attempt can be made with it.
  std::optional<ServerHostSettings> HostForAttempt();
  // Goes on with an attempt whose name lookup was pending.
  bool ContinueAttempt();
  void ConnectToAddresses(const ServerHostSettings& host, const std::vector<std::string>& addresses);
  void AttemptFailed();
  void SendGreeting();
  void ClientDisconnected();
  void DropConnection();
  // The connection is over for this link: nothing more is sent on it, and what it had not
  // delivered is spooled. `close` also closes the socket (mtDisconnect leaves that to the
  // next attempt).
  void EndConnection(bool close);
  // Takes every queued message out: records to the spool, the rest dropped.
  void SpoolQueued();
  void SpoolRecords(const std::vector<QueuedMessage>& messages);
  void MessageAnswered(const Awaited& message, uint32_t reply_type);
  // A reply failed or left the stream out of step: the connection is over, said in its line.
  bool ReplyFailed();
  // Writes one message in its transport frame; false after a failed write.
  bool SendFrame(std::span<const uint8_t> message);
  // Reads one frame within budget_ms; a frame once begun is read to its end within that.
  ReadOutcome ReceiveFrame(uint64_t budget_ms);
  void HandleReply(uint32_t type);

  void Log(const std::string& text);
  void TickIndicator();
  bool DueSince(std::optional<uint64_t> since, uint64_t interval) const;
  void Wake();
  void CloseClientAtEnd();
  void Report(const std::string& what);

  ServerLinkConfig config_;
  TSendQueue queue_;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> reconnect_allowed_{true};
  std::atomic<bool> server_connected_{false};
  std::atomic<bool> established_{false};
  std::atomic<uint64_t> events_delivered_{0};
  std::atomic<uint64_t> connection_attempts_{0};
  std::atomic<uint64_t> connections_made_{0};
  std::atomic<uint64_t> last_progress_ms_{0};

  // Link-thread state.
  std::unique_ptr<TcpConnection> client_;
  std::vector<uint8_t> reply_payload_;
  std::vector<uint8_t> reply_buffer_;
  std::optional<Awaited> awaited_;
  // Whether this connection's server echoes sequences, learnt from its replies.
  bool echoing_ = false;
  // Numbers of the first and last message written on this connection (keep-alives aside).
  std::optional<int64_t> first_written_;
  int64_t last_written_ = 0;
  std::optional<PendingAttempt> pending_attempt_;
  // The last [ServerHost] read whole, and which keys it had.
  std::optional<ServerHostSettings> last_good_host_;
  bool last_good_had_address_ = false;
  bool last_good_had_port_ = false;
  OperatorNotices notices_;
  std::unique_ptr<HostLookup> lookup_;
  bool accepted_ = false;
  bool denied_logged_ = false;
  int32_t error_count_ = 0;
  // Monotonic milliseconds; no attempt yet means the first step attempts at once.
  uint64_t last_keep_alive_ms_ = 0;
  std::optional<uint64_t> last_connect_ms_;

  // Thread.
  std::thread thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  uint64_t wake_generation_ = 0;
  std::mutex stopped_mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  bool started_ = false;
};

// The name the rest of the program knows the link thread by.
using cl = ServerLink;

}  // namespace drv
