/*
 * Tests ServerLink's connection cycle against a ScriptedServer and a fake clock. Each test steps
 * the link by hand. Reply and Feed queue frames that answer a later write, while SendNow and
 * FeedNow queue frames that are already waiting. The tests cover the four-message greeting sent on
 * every connection, one message in flight with its reply read before the next write, keep-alives,
 * server commands, error counts and reply deadlines, frame-reading limits, and pairing replies
 * with the right message. RecordingObserver and RecordingSink capture log lines, indicator ticks
 * and every spool call, so tests can check that undelivered records are spooled, replayed files
 * are confirmed, interrupted or withdrawn, and in what order.
 */
#include "serverlink/server_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "wire/frames.h"
#include "wire/greeting.h"
#include "wire/message_types.h"
#include "wire/event_record.h"
#include "serverlink/link_spool.h"
#include "support/fake_clock.h"
#include "support/scripted_connection.h"

namespace drv {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ScriptedConnection;
using test::ScriptedServer;

constexpr char kConnecting[] = "Соединение...";
constexpr char kConnected[] = "Соединение установлено.";
// Lines the link logs; tests compare them after RecordingObserver has removed the date-time
// prefix.
constexpr char kTooManyErrors[] = "Ошибки по сети - переподсоединение.";
constexpr char kServerDisconnect[] = "Сервер дал команду на рассоединение.";
constexpr char kAccessDenied[] = "Доступ запрещен.";

// Keeps the texts of the log lines, checks each line's date-time prefix, and notes every
// line in the server's journal so its order against the writes can be checked.
class RecordingObserver final : public LinkObserver {
 public:
  RecordingObserver(const Clock& clock, ScriptedServer& server) : clock_(clock), server_(server) {}
  void LogLine(const std::string& line) override {
    const std::string prefix = FormatDateAndTime(clock_.Now()) + " ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // std::min keeps substr valid for a line shorter than the expected prefix, which the check
    // above has already reported.
    texts.push_back(line.substr(std::min(prefix.size(), line.size())));
    // The "log:" entry in the server's journal lets GreetingGoesFirstOnEveryConnection check that
    // the connected line came before the first write.
    server_.Note("log:" + texts.back());
  }
  // Counts the ticks and keeps the state each one carried, in order.
  void TickServerIndicator(bool connected) override {
    ++ticks;
    tick_states.push_back(connected);
  }

  std::vector<std::string> texts;
  int ticks = 0;
  std::vector<bool> tick_states;

 private:
  const Clock& clock_;
  ScriptedServer& server_;
};

// The spool as the link sees it: what it was given, in order.
class RecordingSink final : public LinkSpool {
 public:
  struct Record {
    uint32_t type;
    std::vector<uint8_t> payload;
    // Defaulted equality lets whole vectors of records be compared with EXPECT_EQ.
    bool operator==(const Record&) const = default;
  };
  void SpoolUndelivered(uint32_t type, std::span<const uint8_t> payload) override {
    // The payload is copied, because the span only has to stay valid during the call.
    undelivered.push_back({type, {payload.begin(), payload.end()}});
  }
  void SpoolAcknowledged(const std::string& path) override { acks.push_back(path); }
  void ReplayAnswered(const std::string& path) override { answered.push_back(path); }
  void ReplayInterrupted(const std::string& path) override { interrupted.push_back(path); }
  void ReplayWithdrawn(const std::string& path) override { withdrawn.push_back(path); }
  void ReleaseReplayWait() override { ++releases; }
  void HeldAnswered(uint64_t held_id) override { held_answered.push_back(held_id); }

  std::vector<Record> undelivered;
  std::vector<uint64_t> held_answered;
  std::vector<std::string> withdrawn;
  std::vector<std::string> acks;
  std::vector<std::string> answered;
  std::vector<std::string> interrupted;
  int releases = 0;
};

// Skips the transport header and the message header, leaving only what the message carries.
Bytes PayloadOf(const Bytes& frame) { return Bytes(frame.begin() + kTransportHeaderSize + kMessageHeaderSize, frame.end()); }
// Reads the 64-bit little-endian sequence stored at byte 9 of the message header.
int64_t SequenceOf(const Bytes& frame) { return static_cast<int64_t>(GetLe64(&frame[kTransportHeaderSize + 9])); }

// A transport header alone, with its mark in byte 0 and a 32-bit length at byte 5 and no body
// behind it, used to script empty or impossible lengths.
Bytes FrameWithLength(uint8_t mark, int32_t length) {
  Bytes header(kTransportHeaderSize, 0);
  header[0] = mark;
  PutLe32(&header[5], static_cast<uint32_t>(length));
  return header;
}

// Public: the rows of table tests script the server and step the link.
class ServerLinkTest : public ::testing::Test {
 public:
  // No attempt has been made yet, so the first Step connects at once.
  void Connect() {
    link.Step();
    ASSERT_TRUE(link.ServerConnected());
  }
  // Connects and lets the four greeting messages go out, each answered.
  void ConnectAndGreet(bool accept) {
    Connect();
    for (int i = 0; i < 4; ++i) {
      server.Reply(accept && i == 0 ? mtAccepted : mtKeepAlive);
      link.Step();
    }
    ASSERT_EQ(link.Queue().Count(), 0);
    ASSERT_EQ(link.ErrorCount(), 0);
    server.ClearRecords();
    observer.texts.clear();
  }
  // A reply that carries `sequence`, as a server that echoes the numbers sends it.
  void Answer(uint32_t type, int64_t sequence) { server.Feed(BuildFrame(BuildMessage(type, {}, sequence))); }
  void AnswerNow(uint32_t type, int64_t sequence) { server.FeedNow(BuildFrame(BuildMessage(type, {}, sequence))); }
  int64_t NextSequence() const { return link.Queue().NextSequence(); }
  // Connects and answers the greeting, echoing its sequences or putting 0 in every reply.
  void ConnectAndGreetWithSequences(bool echo) {
    Connect();
    const int64_t first = NextSequence() - 4;
    for (int i = 0; i < 4; ++i) {
      Answer(i == 0 ? mtAccepted : mtKeepAlive, echo ? first + i : 0);
      link.Step();
    }
    ASSERT_EQ(link.Queue().Count(), 0);
    server.ClearRecords();
    observer.texts.clear();
  }
  void Enqueue(uint32_t type = mtEvent) { link.EnqueueMessage(type, event_payload); }
  // The first payload byte marks the record, so the spool's order can be checked against the order
  // records were queued in.
  void EnqueueMarked(uint32_t type, uint8_t marker) {
    std::vector<uint8_t> payload(event_payload.begin(), event_payload.end());
    payload[0] = marker;
    link.EnqueueMessage(type, payload);
  }
  void EnqueueReplayed(const std::string& path, uint32_t type = mtStoredEvent) {
    link.EnqueueReplayed(type, event_payload, path);
  }
  RecordingSink::Record Undelivered(uint32_t type, uint8_t marker) const {
    std::vector<uint8_t> payload(event_payload.begin(), event_payload.end());
    payload[0] = marker;
    return {type, payload};
  }
  int CountLogs(const std::string& text) const {
    return static_cast<int>(std::count(observer.texts.begin(), observer.texts.end(), text));
  }

  test::FakeClock clock;
  ScriptedServer server;
  RecordingObserver observer{clock, server};
  RecordingSink spool;
  ServerHostSettings host{"server.example", 4321};
  int host_reads = 0;
  bool port_open = true;
  // All-zero payload of an event record's size; EnqueueMarked overwrites only its first byte.
  std::array<uint8_t, TEventRecord::kSize> event_payload{};
  // first_number 300, version text and COM12 end up in the greeting; port_open feeds its port
  // state.
  ServerLink link{ServerLinkConfig{
      .clock = clock,
      .make_connection = [this] { return std::make_unique<ScriptedConnection>(server); },
      .read_server_host =
          [this] {
            ++host_reads;
            return host;
          },
      .com_port = "COM12",
      .first_number = 300,
      .port_open = [this] { return port_open; },
      .observer = observer,
      .spool = spool,
      .version_text = "8.15.3.15",
  }};
};

TEST_F(ServerLinkTest, GreetingGoesFirstOnEveryConnection) {
  Connect();
  EXPECT_EQ(server.LastHost(), "server.example");
  EXPECT_EQ(server.LastPort(), 4321);
  // 2500 ms is the connect time-out this link uses for every attempt.
  EXPECT_EQ(server.LastConnectTimeout(), 2500);
  // The spool's replay wait is released once, when the connection comes up.
  EXPECT_EQ(spool.releases, 1);
  EXPECT_EQ(observer.texts, (std::vector<std::string>{kConnecting, kConnected}));

  for (int i = 0; i < 4; ++i) {
    server.Reply(mtKeepAlive);
    link.Step();
  }
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtHello, mtPortState, mtFirstNumber, mtVersion}));
  const auto writes = server.Writes();
  EXPECT_EQ(SequenceOf(writes[0]), 0);
  EXPECT_EQ(PayloadOf(writes[0]), (Bytes{0x40, 0x00}));
  EXPECT_EQ(PayloadOf(writes[1]), (Bytes{0x05, 'C', 'O', 'M', '1', '2', 0x00, 0x01}));
  EXPECT_EQ(PayloadOf(writes[2]), (Bytes{0x2C}));
  EXPECT_EQ(PayloadOf(writes[3]), (Bytes{0x08, 0x00, 0x0F, 0x00, 0x03, 0x00, 0x0F, 0x00}));

  // Logged before anything was written; every write followed by one reply read.
  const auto journal = server.Journal();
  const auto logged = std::find(journal.begin(), journal.end(), std::string("log:") + kConnected);
  const auto first_write = std::find(journal.begin(), journal.end(), "write");
  EXPECT_LT(logged, first_write);
  const auto reads = server.Reads();
  // Each reply is read in two parts, header then body, and every header read allows 1000 ms.
  ASSERT_EQ(reads.size(), 8u);  // header and body of each keep-alive reply
  for (std::size_t i = 0; i < reads.size(); i += 2) {
    EXPECT_EQ(reads[i].size, kTransportHeaderSize);
    EXPECT_EQ(reads[i].timeout_ms, 1000);
  }
  EXPECT_EQ(link.ErrorCount(), 0);
}

TEST_F(ServerLinkTest, RecordsQueuedWithoutAConnectionAreSpooledAndTheGreetingAlwaysFits) {
  // A full queue while no connection stands: everything goes to the spool before the
  // attempt, so the new connection still says hello.
  server.RefuseNextConnects(1);
  // The refused attempt leaves no connection, and the next attempt is not due for another 5000 ms.
  link.Step();
  ASSERT_FALSE(link.ServerConnected());
  for (int i = 0; i < TSendQueue::kSlotCount; ++i) EnqueueMarked(i % 2 ? mtEvent : mtLinkState, static_cast<uint8_t>(i));
  // The queue is full, so this record is refused and never reaches the spool.
  EXPECT_FALSE(link.EnqueueMessage(mtEvent, event_payload));
  link.EnqueueMessage(mtPortStateChanged, {});
  link.Step();  // not yet time for an attempt: the queue is spooled all the same
  EXPECT_EQ(server.Connects(), 1);
  EXPECT_TRUE(link.Queue().IsEmpty());
  ASSERT_EQ(spool.undelivered.size(), 100u);
  for (int i = 0; i < TSendQueue::kSlotCount; ++i) {
    EXPECT_EQ(spool.undelivered[i], Undelivered(i % 2 ? mtEvent : mtLinkState, static_cast<uint8_t>(i))) << i;
  }

  // Past the 5000 ms reconnect interval, so the next Step attempts again and succeeds.
  clock.Advance(5001);
  Connect();
  for (int i = 0; i < 4; ++i) {
    server.Reply(mtKeepAlive);
    link.Step();
  }
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtHello, mtPortState, mtFirstNumber, mtVersion}));
}

TEST_F(ServerLinkTest, FullQueueRefusesSoTheCallerCanSpool) {
  for (int i = 0; i < TSendQueue::kSlotCount; ++i) ASSERT_TRUE(link.EnqueueMessage(mtEvent, event_payload));
  EXPECT_FALSE(link.EnqueueMessage(mtEvent, event_payload));
  // Each accepted record took one sequence number and the refused one took none.
  EXPECT_EQ(link.Queue().NextSequence(), TSendQueue::kSlotCount + 1);
}

TEST_F(ServerLinkTest, KeepAlivesOnlyAfterAcceptedAndMoreThan500MsApart) {
  ConnectAndGreet(false);
  clock.Advance(10000);
  // Without mtAccepted no keep-alive is written, however long the link has been idle.
  for (int i = 0; i < 3; ++i) link.Step();
  EXPECT_TRUE(server.Writes().empty());

  Enqueue();
  server.Reply(mtAccepted);
  link.Step();
  EXPECT_TRUE(link.Accepted());

  server.ClearRecords();
  server.Reply(mtKeepAlive);
  link.Step();  // the last keep-alive tick is long past
  ASSERT_EQ(server.Writes().size(), 1u);
  EXPECT_EQ(server.Writes()[0], BuildFrame(BuildMessage(mtKeepAlive, {}, 0)));
  EXPECT_EQ(server.Reads().size(), 2u);

  // Exactly 500 ms after the last keep-alive is not enough for another; the next millisecond is.
  clock.Advance(500);
  link.Step();
  EXPECT_EQ(server.Writes().size(), 1u);
  clock.Advance(1);
  server.Reply(mtKeepAlive);
  link.Step();
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtKeepAlive, mtKeepAlive}));
  EXPECT_EQ(link.ErrorCount(), 0);
  EXPECT_EQ(link.Queue().NextSequence(), 5);  // greeting and one event; keep-alives take no number
}

// The interval for a keep-alive has passed, but a Step that writes a queued record sends nothing
// more.
TEST_F(ServerLinkTest, StepSendingAQueuedMessageSendsNoKeepAlive) {
  ConnectAndGreet(true);
  clock.Advance(1000);
  Enqueue();
  server.Reply(mtKeepAlive);
  link.Step();
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtEvent}));
  server.Reply(mtKeepAlive);
  link.Step();
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtEvent, mtKeepAlive}));
}

TEST_F(ServerLinkTest, PollIsAnsweredWithAnEmptyPollAnswer) {
  ConnectAndGreet(false);
  Enqueue();
  server.Reply(mtPoll);
  link.Step();
  // The poll answered the event, and the link queued its own poll answer in the event's place.
  ASSERT_EQ(link.Queue().Count(), 1);
  server.Reply(mtKeepAlive);
  link.Step();
  const auto writes = server.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(server.WrittenTypes()[1], mtPollAnswer);
  // The poll answer is headers only, with no payload.
  EXPECT_EQ(writes[1].size(), kTransportHeaderSize + kMessageHeaderSize);
  EXPECT_EQ(link.EventsDelivered(), 1u);  // the poll answered the event
}

TEST_F(ServerLinkTest, DisconnectCommandWaitsFullIntervalFromItsArrival) {
  ConnectAndGreet(false);
  // The last attempt was long ago, but the wait before reconnecting counts from the disconnect
  // command itself.
  clock.Advance(20000);
  Enqueue();
  server.Reply(mtDisconnect);
  const int ticks = observer.ticks;
  link.Step();
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(observer.texts, (std::vector<std::string>{kServerDisconnect}));
  EXPECT_GT(observer.ticks, ticks);
  EXPECT_EQ(link.ErrorCount(), 0);
  EXPECT_EQ(server.Disconnects(), 0);  // left open for the next attempt to close

  // Exactly 5000 ms after the command is too early; 5001 ms is not.
  clock.Advance(5000);
  link.Step();
  EXPECT_EQ(server.Connects(), 1);
  clock.Advance(1);
  link.Step();
  EXPECT_EQ(server.Connects(), 2);
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_EQ(link.ConnectionsMade(), 2u);
  EXPECT_EQ(link.ConnectionAttempts(), 2u);
}

TEST_F(ServerLinkTest, DropLinkWithLastAttemptLongPastReconnectsInTheNextStep) {
  ConnectAndGreet(false);
  // The last attempt is over 5000 ms past, so after the drop, which closes the connection at once,
  // the very next Step reconnects.
  clock.Advance(6000);
  Enqueue();
  server.Reply(mtDropLink);
  link.Step();
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(server.Disconnects(), 1);
  link.Step();
  EXPECT_EQ(server.Connects(), 2);
  EXPECT_TRUE(link.ServerConnected());
}

TEST_F(ServerLinkTest, AccessDeniedEndsAttemptsAndLogsOnce) {
  ConnectAndGreet(false);
  Enqueue();
  server.Reply(mtAccessDenied);
  link.Step();
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_FALSE(link.ReconnectAllowed());
  // Five intervals pass with no attempt, since reconnection is no longer allowed.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(6000);
    link.Step();
  }
  // A record queued once access is denied goes straight to the spool; with the one that was on the
  // wire, that makes two.
  Enqueue();
  link.Step();
  EXPECT_EQ(CountLogs(kAccessDenied), 1);
  EXPECT_EQ(observer.texts.size(), 1u);
  EXPECT_EQ(server.Connects(), 1);
  // Nothing waits in memory for a connection that will never come.
  EXPECT_TRUE(link.Queue().IsEmpty());
  EXPECT_EQ(spool.undelivered.size(), 2u);
}

// Every way a connection can end leaves its records with the spool: the one on the wire
// and those still queued, in order; replayed messages and the connection's own are not
// spooled (their files are still on disk, or they meant nothing beyond the connection).
struct EndingRow {
  const char* name;
  std::function<void(ServerLinkTest&)> end;
};

class ConnectionEnding : public ServerLinkTest, public ::testing::WithParamInterface<EndingRow> {};

// Six entries are queued: two replayed files, a poll answer and three marked records. Each row
// ends the connection its own way, and only the three marked records reach the spool, in their
// order.
TEST_P(ConnectionEnding, SpoolsEveryUndeliveredRecord) {
  const EndingRow& row = GetParam();
  ConnectAndGreet(true);
  EnqueueMarked(mtEvent, 1);
  EnqueueReplayed("spool/A.dd8");
  EnqueueMarked(mtLinkState, 2);
  EnqueueReplayed("spool/B.dd8", mtLinkState);
  link.EnqueueMessage(mtPollAnswer, {});
  EnqueueMarked(mtEvent, 3);
  row.end(*this);

  EXPECT_FALSE(link.ServerConnected());
  EXPECT_FALSE(link.ConnectionEstablished());
  EXPECT_TRUE(link.Queue().IsEmpty());
  EXPECT_EQ(spool.undelivered, (std::vector<RecordingSink::Record>{Undelivered(mtEvent, 1), Undelivered(mtLinkState, 2),
                                                                   Undelivered(mtEvent, 3)}));
  EXPECT_TRUE(spool.acks.empty());
  EXPECT_EQ(link.EventsDelivered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ConnectionEnding,
    ::testing::Values(
        EndingRow{"ReplyNeverComes",
                  [](ServerLinkTest& t) {
                    // The first Step writes record 1, and its reply never comes; the second Step
                    // runs once the deadline has passed.
                    t.link.Step();
                    t.clock.Advance(ServerLink::kReplyDeadlineMs);
                    t.link.Step();
                  }},
        EndingRow{"ReplyFindsTheConnectionClosed",
                  [](ServerLinkTest& t) {
                    t.server.Close();
                    t.link.Step();
                  }},
        EndingRow{"WriteFails",
                  [](ServerLinkTest& t) {
                    t.server.FailNextWrites(1);
                    t.link.Step();
                  }},
        EndingRow{"InvalidReply",
                  [](ServerLinkTest& t) {
                    Bytes bad = BuildMessage(mtKeepAlive, {}, 0);
                    // Zeroing byte 17 of the message makes the frame fail validation.
                    bad[17] = 0;
                    t.server.Feed(BuildFrame(bad));
                    t.link.Step();
                  }},
        EndingRow{"EmptyReply",
                  [](ServerLinkTest& t) {
                    // A frame whose length is 0.
                    t.server.Feed(FrameWithLength(0xFF, 0));
                    t.link.Step();
                  }},
        EndingRow{"DropLink",
                  [](ServerLinkTest& t) {
                    t.server.Reply(mtDropLink);
                    t.link.Step();
                  }},
        EndingRow{"Disconnect",
                  [](ServerLinkTest& t) {
                    t.server.Reply(mtDisconnect);
                    t.link.Step();
                  }},
        EndingRow{"AccessDenied",
                  [](ServerLinkTest& t) {
                    t.server.Reply(mtAccessDenied);
                    t.link.Step();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerLinkTest, StopSpoolsTheWaitingRecordsButNotReplayedOnes) {
  // A replayed station-link record looks like a live one on the wire; its file is still on
  // disk, so spooling it again would deliver it twice after the restart.
  ConnectAndGreet(false);
  EnqueueMarked(mtLinkState, 1);
  EnqueueReplayed("spool/B.dd8", mtLinkState);
  EnqueueMarked(mtEvent, 2);
  // After RequestStop, SpoolWaiting empties the queue into the spool, leaving out the replayed
  // record.
  link.RequestStop();
  link.SpoolWaiting();
  EXPECT_TRUE(link.Queue().IsEmpty());
  EXPECT_EQ(spool.undelivered,
            (std::vector<RecordingSink::Record>{Undelivered(mtLinkState, 1), Undelivered(mtEvent, 2)}));
}

TEST_F(ServerLinkTest, UnansweredRecordEndsTheConnectionFiveSecondsAfterItsWrite) {
  ConnectAndGreet(true);
  Enqueue();
  // Nothing answers, so the record stays owed and no other message is written.
  link.Step();  // the reply does not come within its read time-out: it stays owed
  clock.Advance(ServerLink::kReplyDeadlineMs - 1);
  link.Step();
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_TRUE(link.ReplyOwed());
  EXPECT_TRUE(observer.texts.empty());
  // Exactly kReplyDeadlineMs after the write, the connection ends.
  clock.Advance(1);
  link.Step();
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(server.Disconnects(), 1);
  EXPECT_EQ(observer.texts, (std::vector<std::string>{kTooManyErrors}));
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtEvent}));  // nothing else meanwhile
  EXPECT_EQ(spool.undelivered.size(), 1u);
  // A late reply can never be taken for the next message's: that goes on a new connection.
  clock.Advance(5001);
  Connect();
  EXPECT_EQ(server.Connects(), 2);
}

TEST_F(ServerLinkTest, SilentIdleServerTakesTheLinkDownAtTheTwentySecondErrorCount) {
  ConnectAndGreet(true);
  // Past the keep-alive interval, so this Step writes the keep-alive.
  clock.Advance(501);
  link.Step();  // the keep-alive's reply does not come
  ASSERT_EQ(link.ErrorCount(), 1);
  // Each Step that finds the reply still owed adds one error. The connection survives up to 21
  // errors, and the 22nd Step ends it.
  for (int step = 2; step <= 21; ++step) {
    link.Step();
    ASSERT_TRUE(link.ServerConnected()) << step;
    ASSERT_EQ(link.ErrorCount(), step);
  }
  EXPECT_TRUE(observer.texts.empty());
  // Only one keep-alive is written while its reply is owed.
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtKeepAlive}));
  link.Step();
  EXPECT_EQ(observer.texts, (std::vector<std::string>{kTooManyErrors}));
  EXPECT_FALSE(link.ServerConnected());
}

TEST_F(ServerLinkTest, RecordIsNotWrittenWhileAKeepAliveReplyIsOwed) {
  ConnectAndGreet(true);
  clock.Advance(501);
  link.Step();  // keep-alive unanswered: its reply may still come
  Enqueue();
  // Already waiting, so the next Step reads it before writing the event; it clears the
  // keep-alive's debt and answers nothing else.
  server.SendNow(mtKeepAlive);  // the late keep-alive reply, which must not answer the event
  link.Step();
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtKeepAlive}));
  EXPECT_FALSE(link.ReplyOwed());
  EXPECT_EQ(link.EventsDelivered(), 0u);
  server.Reply(mtKeepAlive);
  link.Step();
  EXPECT_EQ(server.WrittenTypes(), (std::vector<uint32_t>{mtKeepAlive, mtEvent}));
  EXPECT_EQ(link.EventsDelivered(), 1u);
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_TRUE(spool.undelivered.empty());
}

TEST_F(ServerLinkTest, ValidReplyResetsTheErrorCount) {
  ConnectAndGreet(true);
  clock.Advance(501);
  for (int i = 0; i < 10; ++i) link.Step();
  ASSERT_EQ(link.ErrorCount(), 10);
  // A valid reply, even late, sets the error count back to 0.
  server.SendNow(mtKeepAlive);  // the owed reply, late
  link.Step();
  EXPECT_EQ(link.ErrorCount(), 0);
}

TEST_F(ServerLinkTest, InvalidReplyToAKeepAliveNeitherCountsNorResets) {
  ConnectAndGreet(true);
  clock.Advance(501);
  link.Step();  // no reply
  ASSERT_EQ(link.ErrorCount(), 1);
  // mtAccepted with byte 17 zeroed: the frame fails validation.
  Bytes bad = BuildMessage(mtAccepted, {}, 0);
  bad[17] = 0x00;
  server.FeedNow(BuildFrame(bad));
  link.Step();
  EXPECT_EQ(link.ErrorCount(), 1);
  EXPECT_FALSE(link.ReplyOwed());  // the frame that followed it, though not a valid one
  EXPECT_TRUE(link.ServerConnected());
}

TEST_F(ServerLinkTest, AnswerDeliversAndTheNextGoesWithoutPause) {
  ConnectAndGreet(true);
  EnqueueMarked(mtEvent, 1);
  EnqueueMarked(mtEvent, 2);
  server.Reply(mtKeepAlive);
  // Step returns true after a write and its reply, and false when it found nothing to do.
  EXPECT_TRUE(link.Step());  // did work: the loop goes straight on
  EXPECT_EQ(link.Queue().Count(), 1);
  server.Reply(mtKeepAlive);
  link.Step();
  EXPECT_TRUE(link.Queue().IsEmpty());
  EXPECT_EQ(link.EventsDelivered(), 2u);
  EXPECT_TRUE(spool.undelivered.empty());
  EXPECT_FALSE(link.Step());  // nothing to do
}

TEST_F(ServerLinkTest, UnreachableServerIsTriedEveryFiveSeconds) {
  server.RefuseNextConnects(1000);
  std::vector<uint64_t> attempt_times;
  // Runs when each connect is tried. The link already shows as connected then, but not yet
  // established.
  server.OnConnect([&] {
    EXPECT_TRUE(link.ServerConnected());  // up while the attempt runs
    EXPECT_FALSE(link.ConnectionEstablished());
    attempt_times.push_back(clock.MonotonicMs());
  });
  const uint64_t start = clock.MonotonicMs();
  link.Step();
  EXPECT_FALSE(link.ServerConnected());
  host.Address = "other.example";
  // Stepping one millisecond at a time: each attempt needs more than 5000 ms since the last, so
  // the gaps are 5001 ms, at start, +5001, +10002 and +15003.
  for (int ms = 1; ms <= 16000; ++ms) {
    clock.Advance(1);
    link.Step();
    ASSERT_FALSE(link.ServerConnected());
  }
  EXPECT_EQ(attempt_times, (std::vector<uint64_t>{start, start + 5001, start + 10002, start + 15003}));
  // The reason is told once per change, here once per name.
  EXPECT_EQ(observer.texts,
            (std::vector<std::string>{
                kConnecting, "Нет соединения с сервером server.example:4321: соединение отвергнуто (порт не слушается).",
                kConnecting, "Нет соединения с сервером other.example:4321: соединение отвергнуто (порт не слушается).",
                kConnecting, kConnecting}));
  // The host is read again for every attempt, so changing the address after the first attempt
  // takes effect at the second.
  EXPECT_EQ(host_reads, 4);
  EXPECT_EQ(server.LastHost(), "other.example");
  EXPECT_EQ(spool.releases, 0);
  EXPECT_EQ(link.ConnectionAttempts(), 4u);
  EXPECT_EQ(link.ConnectionsMade(), 0u);
  // Each attempt ticks once, before the flag is raised: the indicator never shows green.
  EXPECT_EQ(observer.tick_states, std::vector<bool>(4, false));
}

TEST_F(ServerLinkTest, IndicatorTicksCarryTheStateTheLinkSaw) {
  Connect();
  // The first tick carries false, the state before the connection was marked up; the second
  // carries true.
  EXPECT_EQ(observer.tick_states, (std::vector<bool>{false, true}));
  server.Reply(mtDropLink);
  link.Step();
  // The reply's tick while still up, then the command's and the disconnect's after the fall.
  EXPECT_EQ(observer.tick_states, (std::vector<bool>{false, true, true, false, false}));
}

TEST_F(ServerLinkTest, IntervalsIgnoreWallClockAndTickJumps) {
  server.RefuseNextConnects(1000);
  link.Step();
  // Moving the wall clock back and setting the tick counter 16 short of its 32-bit wrap must not
  // change when the next attempt falls.
  clock.SetWallTime(clock.Now() - 1.0);
  clock.SetTick(0xFFFFFFF0u);
  clock.Advance(5000);
  link.Step();
  EXPECT_EQ(server.Connects(), 1);
  clock.SetWallTime(clock.Now() + 2.0);
  clock.Advance(1);
  link.Step();
  EXPECT_EQ(server.Connects(), 2);
}

TEST_F(ServerLinkTest, AcknowledgementConfirmsOnlyTheFileItAnswers) {
  struct Row {
    uint32_t reply;
    bool ack;
  };
  // Only the two acknowledgement types confirm the file. Any other reply, 0x7777 included, marks
  // it answered but not confirmed, and none counts as an error.
  const Row rows[] = {{mtStoredEventAck, true}, {mtLinkStateAck, true}, {mtEvent, false}, {mtKeepAlive, false},
                      {0x7777, false}};
  ConnectAndGreet(false);
  for (const Row& row : rows) {
    spool.acks.clear();
    spool.answered.clear();
    EnqueueReplayed("spool/F.dd8");
    server.Reply(row.reply);
    link.Step();
    EXPECT_EQ(spool.acks, row.ack ? std::vector<std::string>{"spool/F.dd8"} : std::vector<std::string>{})
        << std::hex << row.reply;
    EXPECT_EQ(spool.answered, row.ack ? std::vector<std::string>{} : std::vector<std::string>{"spool/F.dd8"});
    EXPECT_EQ(link.ErrorCount(), 0);
  }
  EXPECT_EQ(link.EventsDelivered(), 2u);  // stored events count once acknowledged

  // An acknowledgement answering a live record, or a keep-alive, confirms no file.
  spool.acks.clear();
  // The acknowledgement that answers this live record confirms no file; G's own acknowledgement
  // comes with the next Step.
  Enqueue(mtLinkState);
  EnqueueReplayed("spool/G.dd8");
  server.Reply(mtLinkStateAck);
  link.Step();
  EXPECT_TRUE(spool.acks.empty());
  server.Reply(mtLinkStateAck);
  link.Step();
  EXPECT_EQ(spool.acks, std::vector<std::string>{"spool/G.dd8"});
}

TEST_F(ServerLinkTest, HeldRecordLeavesMemoryOnlyWhenAcknowledged) {
  struct Row {
    uint32_t reply;
    bool ack;
  };
  // Whatever the reply, the held record leaves the queue, but HeldAnswered is called only for an
  // acknowledgement.
  const Row rows[] = {{mtStoredEventAck, true}, {mtLinkStateAck, true}, {mtKeepAlive, false}, {mtEvent, false}};
  ConnectAndGreet(false);
  uint64_t held_id = 0;
  for (const Row& row : rows) {
    spool.held_answered.clear();
    ASSERT_TRUE(link.EnqueueHeld(mtStoredEvent, event_payload, ++held_id));
    server.Reply(row.reply);
    link.Step();
    EXPECT_EQ(spool.held_answered, row.ack ? std::vector<uint64_t>{held_id} : std::vector<uint64_t>{})
        << std::hex << row.reply;
    EXPECT_EQ(link.Queue().Count(), 0);
  }
}

TEST_F(ServerLinkTest, ConnectionEndingOnAReplayedMessageIsCountedForItsFile) {
  ConnectAndGreet(false);
  EnqueueReplayed("spool/P.dd8");
  // The connection ends while the replayed file is on the wire, so its file is reported
  // interrupted and not spooled.
  server.Reply(mtDropLink);
  link.Step();
  EXPECT_EQ(spool.interrupted, std::vector<std::string>{"spool/P.dd8"});
  EXPECT_TRUE(spool.undelivered.empty());  // its file is still on disk

  // A failed attempt with the file queued does not count.
  server.RefuseNextConnects(1);
  // This attempt is refused, so the file queued afterwards is never written, and the failed
  // attempt reports no interruption.
  link.Step();
  EnqueueReplayed("spool/P.dd8");
  clock.Advance(5001);
  link.Step();
  EXPECT_EQ(spool.interrupted.size(), 1u);
}

TEST_F(ServerLinkTest, ImpossibleLengthEndsTheConnectionWithoutBodyRead) {
  // A negative length, the smallest int32 and one past kMaxMessageLength.
  const int32_t lengths[] = {-1, INT32_MIN, kMaxMessageLength + 1};
  for (const int32_t length : lengths) {
    // Past the reconnect interval, so each round starts with a fresh connection.
    clock.Advance(5001);
    ConnectAndGreet(false);
    Enqueue();
    server.Feed(FrameWithLength(0xFF, length));
    link.Step();
    EXPECT_FALSE(link.ServerConnected()) << length;
    // The header is the only read: the body is never asked for.
    EXPECT_EQ(server.Reads().size(), 1u) << length;
  }
  EXPECT_EQ(spool.undelivered.size(), 3u);
}

TEST_F(ServerLinkTest, AlternativeFrameMarkIsAccepted) {
  ConnectAndGreet(false);
  Bytes frame = BuildFrame(BuildMessage(mtAccepted, {}, 0));
  // 0xF0 is accepted as a frame mark, as 0xFF is.
  frame[0] = 0xF0;
  Enqueue();
  server.Feed(frame);
  link.Step();
  EXPECT_TRUE(link.Accepted());
  EXPECT_EQ(link.ErrorCount(), 0);
}

TEST_F(ServerLinkTest, WrongFrameMarkEndsTheConnectionWithTheBodyUnread) {
  ConnectAndGreet(false);
  Bytes frame = BuildFrame(BuildMessage(mtAccepted, {}, 0));
  frame[0] = 0x00;
  Enqueue();
  server.Feed(frame);
  link.Step();
  EXPECT_FALSE(link.Accepted());
  EXPECT_EQ(server.Reads().size(), 1u);
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(spool.undelivered.size(), 1u);
}

// The keep-alive's reply arrives as 9 header bytes, a pause, then the rest. A 1500 ms pause goes
// past the 1000 ms header read time-out but stays within kReplyDeadlineMs, so the header is
// finished; one millisecond past the deadline ends the connection.
TEST_F(ServerLinkTest, HeaderOnceBegunIsReadToItsEndWithinTheReplyLimit) {
  // Also for a keep-alive: a header cut short would put the stream out of step.
  struct Row {
    int pause_ms;
    bool stays;
  };
  for (const Row row : {Row{1500, true}, Row{int(ServerLink::kReplyDeadlineMs) + 1, false}}) {
    if (link.ServerConnected()) {
      server.SendNow(mtDropLink);
      link.Step();
    }
    clock.Advance(5001);
    ConnectAndGreet(true);
    const Bytes frame = BuildFrame(BuildMessage(mtKeepAlive, {}, 0));
    server.Feed(Bytes(frame.begin(), frame.begin() + 9));
    server.Delay(clock, row.pause_ms);
    server.Feed(Bytes(frame.begin() + 9, frame.end()));
    clock.Advance(501);
    link.Step();
    EXPECT_EQ(link.ServerConnected(), row.stays) << row.pause_ms;
    EXPECT_EQ(observer.texts, row.stays ? std::vector<std::string>{} : std::vector<std::string>{kTooManyErrors});
    EXPECT_FALSE(link.ReplyOwed());
  }
}

TEST_F(ServerLinkTest, DrippingReplyIsGivenUpAfterFiveSeconds) {
  ConnectAndGreet(true);
  Enqueue();
  const Bytes frame = BuildFrame(BuildMessage(mtKeepAlive, Bytes(40, 7), 0));
  // Each byte is held back 500 ms, so the whole frame would take far longer than kReplyDeadlineMs.
  for (uint8_t byte : frame) {
    server.Delay(clock, 500);
    server.Feed({byte});
  }
  const uint64_t start = clock.MonotonicMs();
  link.Step();
  // The link gives up by the deadline, not after the last byte.
  EXPECT_LE(clock.MonotonicMs() - start, ServerLink::kReplyDeadlineMs);
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(spool.undelivered.size(), 1u);
}

TEST_F(ServerLinkTest, LongReplyIsReadInPiecesOfAtMost50000) {
  ConnectAndGreet(false);
  // The message totals 120000 bytes, and its body is read in pieces of at most 50000: 50000, 50000
  // and 20000, after the transport header's read.
  const Bytes payload(120000 - kMessageHeaderSize, 0x5A);
  Enqueue();
  server.Reply(mtAccepted, payload);
  link.Step();
  const auto reads = server.Reads();
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1].size, 50000u);
  EXPECT_EQ(reads[2].size, 50000u);
  EXPECT_EQ(reads[3].size, 20000u);
  EXPECT_TRUE(link.Accepted());
}

struct StallRow {
  const char* name;
  // Each stall is one read that times out part-way through the body.
  int stalls;  // time-outs in the middle of the body
  bool closes;
  bool accepted;
  // Expected read count: the header, the first body read, and one retry per stall up to
  // kMaxBodyRetries.
  std::size_t reads;
};

class StalledBodyTest : public ServerLinkTest, public ::testing::WithParamInterface<StallRow> {};

TEST_P(StalledBodyTest, IsRetriedAFewTimesThenEndsTheConnection) {
  const StallRow& row = GetParam();
  ConnectAndGreet(false);
  const Bytes frame = BuildFrame(BuildMessage(mtAccepted, Bytes(10, 1), 0));
  // The first 30 bytes reach into the body, so any stall falls in the middle of it.
  server.Feed(Bytes(frame.begin(), frame.begin() + 30));
  for (int i = 0; i < row.stalls; ++i) server.Stall();
  if (row.closes) server.Close();
  server.Feed(Bytes(frame.begin() + 30, frame.end()));
  Enqueue();
  link.Step();
  EXPECT_EQ(link.Accepted(), row.accepted);
  EXPECT_EQ(link.ServerConnected(), row.accepted);
  EXPECT_EQ(server.Reads().size(), row.reads);
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledBodyTest,
                         ::testing::Values(StallRow{"OneStallThenTheRest", 1, false, true, 3},
                                           StallRow{"AsManyStallsAsRetries", ServerLink::kMaxBodyRetries, false, true,
                                                    2 + ServerLink::kMaxBodyRetries},
                                           StallRow{"StallsForever", 100, false, false, 2 + ServerLink::kMaxBodyRetries},
                                           StallRow{"ClosedMidBody", 0, true, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv

namespace drv {
namespace {

// Replies that come late, twice, unasked or not at all: a spool file is confirmed only by
// the acknowledgement read in answer to its own message, and the spool drains afterwards.
struct PairingRow {
  const char* name;
  std::function<void(ServerLinkTest&)> run;
  // Files SpoolAcknowledged was called with, in order.
  std::vector<std::string> confirmed;    // the files whose deletion the link may ask for
  std::vector<std::string> interrupted;  // files left on disk by a connection that ended
  // Frame types written after the greeting, keep-alives included.
  std::vector<uint32_t> written;         // frames written after the greeting
};

class ReplyPairing : public ServerLinkTest, public ::testing::WithParamInterface<PairingRow> {
 public:
  // A healthy peer from here on: whatever the row left behind, two more files go through.
  void ExpectDrainsAfterwards() {
    if (!link.ServerConnected()) {
      server.DiscardUnread();
      clock.Advance(ServerLink::kReconnectIntervalMs + 1);
      ConnectAndGreet(true);
    }
    spool.acks.clear();
    EnqueueReplayed("spool/D1.dd8");
    EnqueueReplayed("spool/D2.dd8");
    server.Reply(mtStoredEventAck);
    server.Reply(mtStoredEventAck);
    link.Step();
    link.Step();
    EXPECT_EQ(spool.acks, (std::vector<std::string>{"spool/D1.dd8", "spool/D2.dd8"}));
    EXPECT_TRUE(link.Queue().IsEmpty());
    EXPECT_FALSE(link.ReplyOwed());
    EXPECT_TRUE(link.ServerConnected());
  }
};

// A whole stored-event acknowledgement frame, so rows can script it in parts or with a delay.
const Bytes kAckFrame = ScriptedServer::Frame(mtStoredEventAck);

TEST_P(ReplyPairing, OnlyAFilesOwnAcknowledgementConfirmsIt) {
  const PairingRow& row = GetParam();
  ConnectAndGreet(true);
  row.run(*this);
  EXPECT_EQ(spool.acks, row.confirmed);
  EXPECT_EQ(spool.interrupted, row.interrupted);
  EXPECT_EQ(server.WrittenTypes(), row.written);
  ExpectDrainsAfterwards();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyPairing,
    ::testing::Values(
        PairingRow{"LateKeepAliveReplyWhileIdle",
                   [](ServerLinkTest& t) {
                     t.clock.Advance(501);
                     t.link.Step();  // the keep-alive's reply misses its read time-out
                     EXPECT_TRUE(t.link.ReplyOwed());
                     // The reply that arrives late still settles the keep-alive's debt, leaving
                     // nothing owed before A is written.
                     t.clock.Advance(300);
                     t.server.SendNow(mtKeepAlive);  // 1.3 s late
                     t.link.Step();
                     EXPECT_FALSE(t.link.ReplyOwed());
                     t.EnqueueReplayed("spool/A.dd8");
                     t.server.Reply(mtStoredEventAck);
                     t.link.Step();
                   },
                   {"spool/A.dd8"},
                   {},
                   {mtKeepAlive, mtStoredEvent}},
        PairingRow{"LateKeepAliveReplyWhileBusy",
                   [](ServerLinkTest& t) {
                     t.clock.Advance(501);
                     t.link.Step();
                     t.EnqueueReplayed("spool/A.dd8");
                     t.EnqueueReplayed("spool/B.dd8");
                     t.server.SendNow(mtKeepAlive);  // the late reply, then one answer per file
                     t.server.Reply(mtStoredEventAck);
                     t.server.Reply(mtKeepAlive);
                     // The first Step takes the late reply, the second writes A and reads its
                     // acknowledgement, and the third writes B, which gets only a keep-alive
                     // reply.
                     for (int i = 0; i < 3; ++i) t.link.Step();
                   },
                   {"spool/A.dd8"},
                   {},
                   {mtKeepAlive, mtStoredEvent, mtStoredEvent}},
        PairingRow{"KeepAliveReplyNeverComesWhileBusy",
                   [](ServerLinkTest& t) {
                     t.clock.Advance(501);
                     t.link.Step();
                     t.EnqueueReplayed("spool/A.dd8");
                     // A is never written, because the keep-alive's reply is still owed. The
                     // deadline that follows ends the connection with A still queued, so A is
                     // neither confirmed nor interrupted.
                     t.server.Reply(mtStoredEventAck);  // would answer A, were A written
                     t.link.Step();
                     t.clock.Advance(ServerLink::kReplyDeadlineMs);
                     t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {},
                   {},
                   {mtKeepAlive}},
        PairingRow{"LateReplyToAFile",
                   [](ServerLinkTest& t) {
                     t.EnqueueReplayed("spool/A.dd8");
                     // The acknowledgement comes 1300 ms after A's write, past the read time-out,
                     // so A stays owed until a later Step.
                     t.server.Delay(t.clock, 1300);
                     t.server.Feed(kAckFrame);
                     t.link.Step();
                     EXPECT_TRUE(t.link.ReplyOwed());
                     t.EnqueueReplayed("spool/B.dd8");
                     t.server.Reply(mtStoredEventAck);
                     t.link.Step();  // A's reply, read before anything else is written
                     t.link.Step();
                   },
                   {"spool/A.dd8", "spool/B.dd8"},
                   {},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"UnsolicitedAcknowledgementBeforeAWrite",
                   [](ServerLinkTest& t) {
                     // Already waiting before A is written, so it is read as an unasked frame and
                     // answers nothing.
                     t.server.SendNow(mtStoredEventAck);
                     t.EnqueueReplayed("spool/A.dd8");
                     t.server.Reply(mtKeepAlive);  // A answered, not acknowledged
                     t.link.Step();
                     t.link.Step();
                     EXPECT_EQ(t.spool.answered, std::vector<std::string>{"spool/A.dd8"});
                   },
                   {},
                   {},
                   {mtStoredEvent}},
        PairingRow{"UnsolicitedAcknowledgementAfterAWritesReply",
                   [](ServerLinkTest& t) {
                     t.EnqueueReplayed("spool/A.dd8");
                     t.server.Reply(mtStoredEventAck);
                     // The extra acknowledgement is read before B is written, so it cannot confirm
                     // B.
                     t.server.SendNow(mtStoredEventAck);  // an extra frame behind A's answer
                     t.link.Step();
                     t.EnqueueReplayed("spool/B.dd8");
                     t.server.Reply(mtKeepAlive);
                     t.link.Step();
                     t.link.Step();
                   },
                   {"spool/A.dd8"},
                   {},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"DuplicatedReplyAndTheNextFileNeverAnswered",
                   [](ServerLinkTest& t) {
                     t.EnqueueReplayed("spool/A.dd8");
                     t.server.Reply(mtStoredEventAck);
                     // The copy is read before B goes out, and B's own reply never comes; at the
                     // deadline B is reported interrupted.
                     t.server.FeedNow(kAckFrame);  // the same answer twice
                     t.link.Step();
                     t.EnqueueReplayed("spool/B.dd8");
                     t.link.Step();
                     t.link.Step();
                     t.clock.Advance(ServerLink::kReplyDeadlineMs);
                     t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {"spool/A.dd8"},
                   {"spool/B.dd8"},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"FrameSplitAcrossTheCheck",
                   [](ServerLinkTest& t) {
                     t.server.FeedNow(Bytes(kAckFrame.begin(), kAckFrame.begin() + 10));
                     // The frame's second half arrives 400 ms later. The link finishes reading the
                     // frame before writing anything.
                     t.server.Delay(t.clock, 400);
                     t.server.FeedNow(Bytes(kAckFrame.begin() + 10, kAckFrame.end()));
                     t.EnqueueReplayed("spool/A.dd8");
                     t.server.Reply(mtKeepAlive);
                     t.link.Step();  // the unsolicited frame, read to its end
                     EXPECT_EQ(t.server.WrittenTypes(), std::vector<uint32_t>{});
                     t.link.Step();
                     EXPECT_TRUE(t.link.ServerConnected());
                   },
                   {},
                   {},
                   {mtStoredEvent}},
        PairingRow{"UnsolicitedFrameThatNeverCompletes",
                   [](ServerLinkTest& t) {
                     t.server.FeedNow(Bytes(kAckFrame.begin(), kAckFrame.begin() + 10));
                     // The rest of the frame comes after kReplyDeadlineMs, so the connection ends
                     // before A is written.
                     t.server.Delay(t.clock, int(ServerLink::kReplyDeadlineMs) + 1);
                     t.server.FeedNow(Bytes(kAckFrame.begin() + 10, kAckFrame.end()));
                     t.EnqueueReplayed("spool/A.dd8");
                     t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {},
                   {},
                   {}},
        PairingRow{"ReplyToAReplayedFileAfterItsTimeOut",
                   [](ServerLinkTest& t) {
                     t.EnqueueReplayed("spool/A.dd8");
                     // The acknowledgement comes after the deadline, so the connection ends and
                     // A's file is reported interrupted.
                     t.server.Delay(t.clock, int(ServerLink::kReplyDeadlineMs) + 500);
                     t.server.Feed(kAckFrame);
                     for (int i = 0; i < 10 && t.link.ServerConnected(); ++i) t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {},
                   {"spool/A.dd8"},
                   {mtStoredEvent}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv

namespace drv {
namespace {

// A server that echoes sequences: a reply whose number is not the awaited message's answers
// nothing, however late, doubled or unasked it comes.
class EchoPairing : public ServerLinkTest, public ::testing::WithParamInterface<PairingRow> {};

// The greeting's replies echo their numbers, so the link knows this server echoes and pairs every
// reply by its number.
TEST_P(EchoPairing, OnlyTheReplyWithTheMessagesOwnNumberAnswersIt) {
  const PairingRow& row = GetParam();
  ConnectAndGreetWithSequences(true);
  row.run(*this);
  EXPECT_EQ(spool.acks, row.confirmed);
  EXPECT_EQ(spool.interrupted, row.interrupted);
  EXPECT_EQ(server.WrittenTypes(), row.written);

  // The spool drains afterwards, on this connection or the next.
  if (!link.ServerConnected()) {
    // Leftover scripted frames are dropped before the next connection, as in ReplyPairing.
    server.DiscardUnread();
    clock.Advance(ServerLink::kReconnectIntervalMs + 1);
    ConnectAndGreetWithSequences(true);
  }
  spool.acks.clear();
  // The two files take the numbers `next` and `next + 1`, and each acknowledgement carries its
  // own.
  const int64_t next = NextSequence();
  EnqueueReplayed("spool/D1.dd8");
  EnqueueReplayed("spool/D2.dd8");
  Answer(mtStoredEventAck, next);
  Answer(mtStoredEventAck, next + 1);
  link.Step();
  link.Step();
  EXPECT_EQ(spool.acks, (std::vector<std::string>{"spool/D1.dd8", "spool/D2.dd8"}));
  EXPECT_FALSE(link.ReplyOwed());
  EXPECT_TRUE(link.ServerConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EchoPairing,
    ::testing::Values(
        PairingRow{"DoubledAcknowledgementAfterTheNextWrite",
                   [](ServerLinkTest& t) {
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     t.Answer(mtStoredEventAck, a);
                     t.link.Step();
                     t.EnqueueReplayed("spool/B.dd8");
                     t.Answer(mtStoredEventAck, a);  // A's answer again, behind B's write
                     // A's copy arrives after B's write but carries A's number; the link reads it
                     // and skips it, and B stays owed until the frame with a + 1 is read.
                     t.AnswerNow(mtStoredEventAck, a + 1);
                     t.link.Step();
                     EXPECT_EQ(t.spool.acks, std::vector<std::string>{"spool/A.dd8"});
                     EXPECT_TRUE(t.link.ReplyOwed());
                     t.link.Step();
                   },
                   {"spool/A.dd8", "spool/B.dd8"},
                   {},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"DoubledAcknowledgementAndTheNextFileNeverAnswered",
                   [](ServerLinkTest& t) {
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     t.Answer(mtStoredEventAck, a);
                     t.link.Step();
                     t.EnqueueReplayed("spool/B.dd8");
                     // Carries A's number, so it cannot answer B; at the deadline B is reported
                     // interrupted.
                     t.Answer(mtStoredEventAck, a);
                     t.link.Step();
                     t.link.Step();
                     t.clock.Advance(ServerLink::kReplyDeadlineMs);
                     t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {"spool/A.dd8"},
                   {"spool/B.dd8"},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"SameFileSentTwiceEachCopyAnswered",
                   [](ServerLinkTest& t) {
                     // Two copies of one file on the wire (an older driver's resend): the
                     // second acknowledgement is still only that copy's.
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     // Two copies of the same path are two messages, numbered a and a + 1, and
                     // each is confirmed by its own acknowledgement.
                     t.EnqueueReplayed("spool/A.dd8");
                     t.Answer(mtStoredEventAck, a);
                     t.Answer(mtStoredEventAck, a + 1);
                     t.link.Step();
                     t.link.Step();
                   },
                   {"spool/A.dd8", "spool/A.dd8"},
                   {},
                   {mtStoredEvent, mtStoredEvent}},
        PairingRow{"ExtraFrameWithAnotherNumberBeforeTheReply",
                   [](ServerLinkTest& t) {
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     // The number belongs to no message in flight, so this acknowledgement is read
                     // and confirms nothing.
                     t.Answer(mtStoredEventAck, a + 1000);
                     t.AnswerNow(mtKeepAlive, a);  // A's own reply: answered, not acknowledged
                     t.link.Step();
                     t.link.Step();
                     EXPECT_EQ(t.spool.answered, std::vector<std::string>{"spool/A.dd8"});
                   },
                   {},
                   {},
                   {mtStoredEvent}},
        PairingRow{"PollWithNumberZeroWhileAFileIsAwaited",
                   [](ServerLinkTest& t) {
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     // A poll carrying 0 is still obeyed, so a poll answer is queued, but the 0
                     // answers no message.
                     t.Answer(mtPoll, 0);  // obeyed, answers nothing
                     t.AnswerNow(mtStoredEventAck, a);
                     t.link.Step();
                     t.link.Step();
                     t.Answer(mtKeepAlive, a + 1);  // the poll answer's reply
                     t.link.Step();
                   },
                   {"spool/A.dd8"},
                   {},
                   {mtStoredEvent, mtPollAnswer}},
        PairingRow{"KeepAliveRepliesCarryZero",
                   [](ServerLinkTest& t) {
                     // One millisecond past kKeepAliveIntervalMs, so a keep-alive goes out. Its
                     // reply carries 0 and still settles the keep-alive, since keep-alives take no
                     // number.
                     t.clock.Advance(ServerLink::kKeepAliveIntervalMs + 1);
                     t.Answer(mtKeepAlive, 0);
                     t.link.Step();
                     EXPECT_FALSE(t.link.ReplyOwed());
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     t.Answer(mtStoredEventAck, a);
                     t.link.Step();
                   },
                   {"spool/A.dd8"},
                   {},
                   {mtKeepAlive, mtStoredEvent}},
        PairingRow{"DisconnectWithAnotherNumberStillEndsTheConnection",
                   [](ServerLinkTest& t) {
                     const int64_t a = t.NextSequence();
                     t.EnqueueReplayed("spool/A.dd8");
                     // A disconnect command ends the connection whatever number it carries, so A's
                     // file is reported interrupted.
                     t.Answer(mtDisconnect, a + 7);
                     t.link.Step();
                     EXPECT_FALSE(t.link.ServerConnected());
                   },
                   {},
                   {"spool/A.dd8"},
                   {mtStoredEvent}}),
    [](const auto& info) { return std::string(info.param.name); });

// Before a connection has shown that its server echoes, a reply with the number of an earlier
// message of that connection shows it: the reply is stale and answers nothing.
TEST_F(ServerLinkTest, StaleReplyWithAnEarlierNumberShowsTheEchoAndAnswersNothing) {
  Connect();
  // Before any reply has echoed a number, the link cannot tell whether this server echoes.
  const int64_t first = NextSequence() - 4;
  Answer(mtAccepted, first);
  link.Step();
  Answer(mtKeepAlive, first + 1);
  // The copy of first + 1 arrives behind the next write. Its number is older than the message in
  // flight, which shows that the server echoes.
  Answer(mtKeepAlive, first + 1);  // doubled, arriving behind the next write
  AnswerNow(mtKeepAlive, first + 2);
  link.Step();
  link.Step();
  EXPECT_TRUE(link.ReplyOwed());  // the copy answered nothing
  link.Step();
  EXPECT_FALSE(link.ReplyOwed());
  Answer(mtKeepAlive, first + 3);
  link.Step();
  ASSERT_TRUE(link.Queue().IsEmpty());
  // From now on a stale acknowledgement confirms no file.
  const int64_t a = NextSequence();
  EnqueueReplayed("spool/A.dd8");
  // A stale acknowledgement carrying an earlier number is read and skipped. A is confirmed only by
  // the next frame, which carries a.
  Answer(mtStoredEventAck, first + 3);
  AnswerNow(mtStoredEventAck, a);
  link.Step();
  EXPECT_TRUE(link.ReplyOwed());
  EXPECT_TRUE(spool.acks.empty());
  link.Step();
  EXPECT_EQ(spool.acks, std::vector<std::string>{"spool/A.dd8"});
}

// A server that puts 0 in its replies is paired by position, and what a connection learnt
// does not carry over to the next.
TEST_F(ServerLinkTest, ServerThatDoesNotEchoIsPairedByPositionOnEveryConnection) {
  ConnectAndGreetWithSequences(true);
  EnqueueReplayed("spool/X.dd8");
  // A drop carrying 0 ends the connection even on a connection known to echo.
  Answer(mtDropLink, 0);  // obeyed though it answers nothing
  link.Step();
  ASSERT_FALSE(link.ServerConnected());
  server.DiscardUnread();
  clock.Advance(ServerLink::kReconnectIntervalMs + 1);
  spool.acks.clear();
  // The new connection's replies all carry 0, so the link pairs by position again and A's
  // 0-numbered acknowledgement confirms it.
  ConnectAndGreetWithSequences(false);
  EnqueueReplayed("spool/A.dd8");
  Answer(mtStoredEventAck, 0);
  link.Step();
  EXPECT_EQ(spool.acks, std::vector<std::string>{"spool/A.dd8"});
}

// Every replayed message that leaves the queue unanswered is told to the spool, so that its
// file may go again on another connection, and only then.
TEST_F(ServerLinkTest, ReplayedMessagesLeavingTheQueueUnansweredAreWithdrawn) {
  ConnectAndGreet(true);
  EnqueueReplayed("spool/A.dd8");
  EnqueueReplayed("spool/B.dd8");
  server.Reply(mtDropLink);
  link.Step();
  // The drop leaves both replayed files unanswered: A was on the wire and B was still queued, and
  // both are withdrawn in order.
  EXPECT_EQ(spool.withdrawn, (std::vector<std::string>{"spool/A.dd8", "spool/B.dd8"}));
  spool.withdrawn.clear();
  // Queued while no connection stands.
  EnqueueReplayed("spool/C.dd8");
  server.RefuseNextConnects(1);
  clock.Advance(ServerLink::kReconnectIntervalMs + 1);
  // The refused attempt spools the queue first; the replayed file is withdrawn at that point
  // instead of being spooled.
  link.Step();
  EXPECT_EQ(spool.withdrawn, std::vector<std::string>{"spool/C.dd8"});
}

}  // namespace
}  // namespace drv
