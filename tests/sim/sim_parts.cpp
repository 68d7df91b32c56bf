#include "sim/sim_parts.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "wire/event_record.h"
#include "wire/frames.h"
#include "wire/message_types.h"

namespace drv::sim {

// The stamp is seconds with three decimals, right-aligned in nine columns: 12345 ms gives "
// 12.345 s  ".
void Trace::Add(uint64_t now_ms, const std::string& text) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f s  ", static_cast<double>(now_ms) / 1000.0);
  lines_.push_back(stamp + text);
  if (echo) std::fprintf(stderr, "%s\n", lines_.back().c_str());
  // Only the last kKept lines stay; the oldest goes first. With echo on, every line has already
  // reached stderr.
  if (lines_.size() > kKept) lines_.pop_front();
}

std::string Trace::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += "    " + line + "\n";
  return text;
}

// A line counts as an event line only when it is exactly 15 bytes with its line feed and starts
// with R. buffer_ keeps the first 15 bytes of the current line, and count_ stops at 60. A longer
// line therefore never overruns the buffer and never matches 15.
std::optional<LineReference::Line> LineReference::Take(uint8_t byte, const std::string& reg) {
  if (count_ < 15) buffer_[count_] = byte;
  if (count_ < 60) ++count_;
  if (byte != '\n') return std::nullopt;
  const bool event_line = count_ == 15 && buffer_[0] == 'R';
  count_ = 0;
  if (!event_line) return std::nullopt;
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  Line line;
  bool account = true;
  for (int i = 6; i <= 10; ++i) account = account && digit(buffer_[i]);
  // A line with a non-digit among the account or code bytes is returned as read but not accepted,
  // with id 0.
  if (!account || !digit(buffer_[11]) || !digit(buffer_[12])) return line;  // rejected, no identity needed
  uint64_t id = 0;
  // The id is the seven digits at positions 6 to 12 read as a decimal. "R A8001234567\r\n" gives
  // 1234567.
  for (int i = 6; i <= 12; ++i) id = id * 10 + static_cast<uint64_t>(buffer_[i] - '0');
  line.id = id;
  line.accepted = true;
  // With a Reg list, the line is accepted only when its first three account digits, wrapped in
  // commas, appear in that list.
  if (!reg.empty()) {
    const std::string key = "," + std::string(reinterpret_cast<const char*>(buffer_) + 6, 3) + ",";
    line.accepted = reg.find(key) != std::string::npos;
  }
  return line;
}

std::string EventLine(uint64_t id) {
  // "R A8" then the account (5 digits) and the event code (2 digits), CR LF: 15 bytes.
  char text[32];
  // Only the last seven decimal digits of the id fit the line, so ids of 10000000 or more wrap
  // around.
  std::snprintf(text, sizeof text, "R A800%07llu\r\n", static_cast<unsigned long long>(id % 10000000ull));
  return text;
}

uint64_t IdOfRecord(const uint8_t* payload20, int32_t first_number) {
  std::array<uint8_t, TEventRecord::kSize> bytes{};
  std::copy(payload20, payload20 + TEventRecord::kSize, bytes.begin());
  const TEventRecord record = TEventRecord::FromBytes(bytes);
  // Unsigned arithmetic takes off the first number's offset. With first_number 31, ObjectNumber
  // 312345 and code "67", the account is 2345 and the id is 234567.
  const uint32_t account = static_cast<uint32_t>(record.ObjectNumber) - static_cast<uint32_t>(first_number) * 10000u;
  return static_cast<uint64_t>(account) * 100 + static_cast<uint64_t>(record.EventCode[0] - '0') * 10 +
         static_cast<uint64_t>(record.EventCode[1] - '0');
}

// ---------------------------------------------------------------------------------------
// Serial line

bool SimSerialDevice::Open(const std::string&) {
  // Opening clears the input, so bytes fed before the open are gone.
  if (lost_) return false;
  open_ = true;
  input_.clear();
  return true;
}

void SimSerialDevice::Close() {
  open_ = false;
  input_.clear();
}

std::optional<size_t> SimSerialDevice::BytesWaiting() {
  if (!open_ || lost_) return std::nullopt;
  return input_.size();
}

std::optional<size_t> SimSerialDevice::Read(uint8_t* buffer, size_t max) {
  if (!open_ || lost_) return std::nullopt;
  const size_t n = std::min(max, input_.size());
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = input_.front();
    input_.pop_front();
    // on_read sees every byte in the order the driver takes it, so the checker can follow the
    // lines the driver has received.
    if (on_read) on_read(buffer[i]);
  }
  return n;
}

bool SimSerialDevice::Purge(bool in, bool) {
  if (lost_) return false;
  if (in) input_.clear();
  return true;
}

// Bytes fed while the port is closed or lost are dropped, not buffered.
void SimSerialDevice::Feed(const std::string& bytes) {
  if (!open_ || lost_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void SimSerialDevice::SetLost(bool lost) {
  lost_ = lost;
  if (lost) input_.clear();
}

// ---------------------------------------------------------------------------------------
// Message server

class ModelConnection final : public TcpConnection {
 public:
  ModelConnection(ModelServer& server, int node, Scheduler& scheduler)
      : server_(server), node_(node), scheduler_(scheduler) {}

  // A time-out outside 1..2500 ms is recorded as a violation, but the connect still goes on.
  bool Connect(const std::string& host, int32_t, int timeout_ms) override {
    if (timeout_ms <= 0 || timeout_ms > 2500) {
      scheduler_.Violation("wait past its bound", "connect with a time-out of " + std::to_string(timeout_ms) + " ms");
    }
    // Each connect starts afresh: replies still queued, and any close scheduled on the old
    // connection, are dropped.
    state_ = ConnectionState{};
    ++server_.connects;
    const uint64_t start = scheduler_.NowMs();
    // Every refusal and hang first spends simulated time through LinkWaits, so the world moves on
    // while the driver waits.
    if (host != ModelServer::kAddress) {
      // An address a lookup gave that no server answers at (a stale answer).
      scheduler_.LinkWaits(node_, start + server_.rng_.Below(5));
      Note("connect to " + host + " refused (no server there)");
      last_error_ = ConnectError::kRefused;
      return false;
    }
    // A calm server skips the outage and both random faults, and those Chance draws are not made
    // at all.
    const bool calm = server_.calm;
    if (!calm && server_.down) {
      scheduler_.LinkWaits(node_, start + server_.rng_.Below(5));
      Note("connect refused (outage)");
      last_error_ = ConnectError::kRefused;
      return false;
    }
    if (!calm && server_.rng_.Chance(server_.p.refuse)) {
      scheduler_.LinkWaits(node_, start + server_.rng_.Below(5));
      Note("connect refused");
      last_error_ = ConnectError::kRefused;
      return false;
    }
    if (!calm && server_.rng_.Chance(server_.p.hang)) {
      scheduler_.LinkWaits(node_, start + static_cast<uint64_t>(timeout_ms));
      Note("connect hung until its time-out");
      last_error_ = ConnectError::kTimedOut;
      return false;
    }
    // A successful connect takes 0 to 19 ms.
    scheduler_.LinkWaits(node_, start + server_.rng_.Below(20));
    state_.open = true;
    last_error_ = ConnectError::kNone;
    Note("connected");
    return true;
  }

  bool WriteAll(std::span<const uint8_t> data) override {
    if (!Open()) return false;
    // The server answers at once by queueing timed chunks on state_; nothing reaches the driver
    // until ReadExactly finds them due.
    server_.OnFrame(state_, data);
    return true;
  }

  ReadResult ReadExactly(uint8_t* buffer, std::size_t size, int timeout_ms, int total_timeout_ms) override {
    // One reply, however it trickles in, is bounded by the link's reply deadline of 5 s.
    if (timeout_ms <= 0 || timeout_ms > 5000 || total_timeout_ms < 0 || total_timeout_ms > 5000) {
      scheduler_.Violation("wait past its bound", "reply read with time-outs " + std::to_string(timeout_ms) + "/" +
                                                      std::to_string(total_timeout_ms) + " ms");
    }
    const uint64_t start = scheduler_.NowMs();
    uint64_t last_byte = start;
    std::size_t got = 0;
    while (got < size) {
      const uint64_t now = scheduler_.NowMs();
      // A chunk is readable once its time has come, unless the server closes before that time;
      // such a chunk never arrives.
      if (!state_.incoming.empty() && state_.incoming.front().available_ms <= now &&
          (!state_.closed_at_ms || state_.incoming.front().available_ms <= *state_.closed_at_ms)) {
        ReplyChunk& chunk = state_.incoming.front();
        while (got < size && chunk.taken < chunk.bytes.size()) buffer[got++] = chunk.bytes[chunk.taken++];
        last_byte = now;
        // Only a fully read chunk is removed and reported to the server, so a reply counts as read
        // only when its last byte is.
        if (chunk.taken == chunk.bytes.size()) {
          const ReplyChunk done = std::move(chunk);
          state_.incoming.pop_front();
          server_.OnChunkRead(done);
        }
        continue;
      }
      // A closed connection returns what was gathered so far together with kClosed.
      if (!Open()) return {ReadStatus::kClosed, got};
      const uint64_t idle_deadline = last_byte + static_cast<uint64_t>(timeout_ms);
      const uint64_t total_deadline = start + static_cast<uint64_t>(std::max(total_timeout_ms, 0));
      // The deadline is whichever comes first: the idle time-out counted from the last byte, or
      // the total counted from the start. With timeout 500, total 2000 and the last byte at
      // start+1800, the deadline is start+2000.
      const uint64_t deadline = std::min(idle_deadline, total_deadline);
      uint64_t next = UINT64_MAX;
      if (!state_.incoming.empty()) next = state_.incoming.front().available_ms;
      if (state_.closed_at_ms) next = std::min(next, *state_.closed_at_ms);
      // If the next chunk or the close falls within the deadline, time is advanced to it and the
      // loop tries again. Otherwise the wait runs to the deadline and the read times out with its
      // partial count.
      if (next <= deadline) {
        scheduler_.LinkWaits(node_, std::max(next, now));
        continue;
      }
      if (deadline > now) scheduler_.LinkWaits(node_, deadline);
      return {ReadStatus::kTimeout, got};
    }
    return {ReadStatus::kOk, got};
  }

  bool HasIncoming() override {
    const uint64_t now = scheduler_.NowMs();
    if (!state_.incoming.empty() && state_.incoming.front().available_ms <= now) return true;
    // A due close also counts as incoming, so a waiting driver wakes up to find the connection
    // closed.
    return state_.open && state_.closed_at_ms && *state_.closed_at_ms <= now;
  }

  ConnectError LastConnectError() const override { return last_error_; }

  // Open() may apply a due close and write it to the trace, so the const query casts away const.
  bool Connected() const override { return const_cast<ModelConnection*>(this)->Open(); }

  void Disconnect() override {
    if (state_.open) Note("driver closed the connection");
    state_.open = false;
  }

 private:
  void Note(const std::string& text) { scheduler_.Note(server_.prefix + text); }
  // A close takes effect only once no reply sent before it is still waiting, so replies that left
  // before the close can still be read.
  bool Open() {
    if (state_.open && state_.closed_at_ms && *state_.closed_at_ms <= scheduler_.NowMs() &&
        (state_.incoming.empty() || state_.incoming.front().available_ms > *state_.closed_at_ms)) {
      state_.open = false;
      Note("server closed the connection");
    }
    return state_.open;
  }

  ModelServer& server_;
  int node_;
  Scheduler& scheduler_;
  ConnectionState state_;
  ConnectError last_error_ = ConnectError::kNone;
};

ModelServer::ModelServer(int node, Scheduler& scheduler, Rng& rng, int32_t first_number)
    : node_(node), scheduler_(scheduler), rng_(rng), first_number_(first_number) {}

std::unique_ptr<TcpConnection> ModelServer::MakeConnection() {
  return std::make_unique<ModelConnection>(*this, node_, scheduler_);
}

namespace {

std::string TypeName(uint32_t type) {
  switch (type) {
    case mtKeepAlive: return "KeepAlive";
    case mtHello: return "Hello";
    case mtAccepted: return "Accepted";
    case mtPoll: return "Poll";
    case mtAccessDenied: return "AccessDenied";
    case mtDisconnect: return "Disconnect";
    case mtDropLink: return "DropLink";
    case mtPollAnswer: return "PollAnswer";
    case mtPortState: return "PortState";
    case mtVersion: return "Version";
    case mtPortStateChanged: return "PortStateChanged";
    case mtFirstNumber: return "FirstNumber";
    case mtEvent: return "Event";
    case mtStoredEvent: return "StoredEvent";
    case mtStoredEventAck: return "StoredEventAck";
    case mtLinkState: return "LinkState";
    case mtLinkStateAck: return "LinkStateAck";
    default: return "0x" + std::to_string(type);
  }
}

bool IsCommand(uint32_t type) { return type == mtDisconnect || type == mtDropLink || type == mtAccessDenied; }

}  // namespace

void ModelServer::Note(const std::string& text) { scheduler_.Note(prefix + text); }

void ModelServer::OnFrame(ConnectionState& state, std::span<const uint8_t> frame) {
  ++frames;
  const uint64_t now = scheduler_.NowMs();
  // Frames too short or not valid are counted but never answered.
  if (frame.size() < kTransportHeaderSize) return;
  const std::optional<ParsedMessage> message = ValidateMessage(frame.subspan(kTransportHeaderSize));
  if (!message) return;
  std::optional<uint64_t> id;
  // Only live or stored events with a full 20-byte record get an id; received counts each arrival,
  // duplicates included.
  if ((message->type == mtEvent || message->type == mtStoredEvent) && message->payload.size() == TEventRecord::kSize) {
    id = IdOfRecord(message->payload.data(), first_number_);
    ++received[*id];
  }
  std::string what = "server got " + TypeName(message->type);
  if (id) what += " #" + std::to_string(*id);

  uint32_t reply = mtKeepAlive;
  if (message->type == mtHello) reply = mtAccepted;
  if (message->type == mtStoredEvent) reply = mtStoredEventAck;
  if (message->type == mtLinkState) reply = mtLinkStateAck;

  // A calm reply comes within 0 to 2 ms; otherwise within 0 to 29 ms, or 1001 to 4000 ms when it
  // is late.
  uint64_t at = now + rng_.Below(calm ? 3 : 30);
  bool never = false, twice = false, extra_before = false, extra_after = false, partial = false, trickle = false;
  if (!calm) {
    if (rng_.Chance(p.late)) at = now + rng_.Range(1001, 4000);
    never = rng_.Chance(p.never);
    twice = rng_.Chance(p.twice);
    extra_before = rng_.Chance(p.extra_before);
    extra_after = rng_.Chance(p.extra_after);
    partial = rng_.Chance(p.partial);
    trickle = rng_.Chance(p.byte_by_byte);
    // These overrides run in order, so the last one drawn wins. Access denied beats drop link,
    // which beats disconnect, which beats poll, which beats the wrong type.
    if (message->type == mtStoredEvent && rng_.Chance(p.wrong_type)) reply = mtKeepAlive;
    if (rng_.Chance(p.poll)) reply = mtPoll;
    if (rng_.Chance(p.disconnect)) reply = mtDisconnect;
    if (rng_.Chance(p.drop_link)) reply = mtDropLink;
    if (rng_.Chance(p.access_denied)) reply = mtAccessDenied;
    // The close may come before the reply is due; that reply is then never delivered.
    if (rng_.Chance(p.close_after_read)) {
      state.closed_at_ms = now + rng_.Below(20);
      what += ", closes";
    }
  }
  // A reply, and a copy of it, carry the number of the message they answer; a frame the
  // server sends of its own accord answers nothing and carries 0.
  const auto push = [&](uint32_t type, uint32_t answers, uint64_t when, bool cut, bool drip, bool own = false) {
    ReplyChunk chunk;
    // Unsolicited frames carry sequence 0; a reply and its copy carry the sequence of the message
    // they answer.
    chunk.bytes = BuildFrame(BuildMessage(type, {}, own ? 0 : message->sequence));
    chunk.available_ms = when;
    chunk.reply_type = type;
    chunk.answered_type = answers;
    // Only a frame that answers a message carries the record id. A second copy is pushed with
    // answers 0, so it can never acknowledge anything.
    chunk.record_id = answers != 0 ? id : std::nullopt;
    if (cut) {
      // A cut frame keeps 1 to size-1 bytes, so it is never whole, and it loses what it answers.
      chunk.bytes.resize(1 + rng_.Below(chunk.bytes.size() - 1));
      chunk.answered_type = 0;
      chunk.record_id.reset();
    }
    if (!drip) {
      state.incoming.push_back(std::move(chunk));
      return;
    }
    const uint64_t gap = rng_.Range(5, 400);
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
      ReplyChunk piece = chunk;
      piece.bytes = {chunk.bytes[i]};
      // Each byte becomes a chunk of its own, gap ms after the one before. With 30 bytes and a gap
      // of 100 ms, the last byte arrives at when+2900, and only that byte is marked last_piece.
      piece.available_ms = when + gap * i;
      piece.last_piece = i + 1 == chunk.bytes.size();
      state.incoming.push_back(std::move(piece));
    }
  };
  // Replies leave in order: one written later never overtakes one written earlier.
  if (!state.incoming.empty()) at = std::max(at, state.incoming.back().available_ms);
  if (extra_before) push(mtKeepAlive, 0, at, false, false, true);
  if (!never) {
    push(reply, message->type, at, partial, trickle);
    if (twice) push(reply, 0, at + rng_.Below(50), false, false);
  }
  if (extra_after) push(mtKeepAlive, 0, at + rng_.Below(50), false, false, true);

  if (never) what += ", no reply";
  else what += ", reply " + TypeName(reply) + " at +" + std::to_string(at - now) + " ms";
  if (twice) what += " twice";
  if (partial) what += " (partial)";
  if (trickle) what += " (byte by byte)";
  if (extra_before) what += ", extra frame before";
  if (extra_after) what += ", extra frame after";
  Note(what);
}

void ModelServer::OnChunkRead(const ReplyChunk& chunk) {
  if (!chunk.last_piece) return;
  std::string what = "driver read " + TypeName(chunk.reply_type);
  if (chunk.answered_type != 0) what += " answering " + TypeName(chunk.answered_type);
  if (chunk.record_id) what += " #" + std::to_string(*chunk.record_id);
  Note(what);
  // Unsolicited frames, copies and cut frames have answered_type 0 or no record id, so they never
  // acknowledge.
  if (!chunk.record_id || chunk.answered_type == 0) return;
  // A live record is answered by any reply that is no command; a stored one only by an
  // acknowledgement.
  const bool acknowledged = chunk.answered_type == mtEvent
                                ? !IsCommand(chunk.reply_type)
                                : (chunk.reply_type == mtStoredEventAck || chunk.reply_type == mtLinkStateAck);
  // A live event counts as acknowledged even by a poll or a keep-alive; the checker hears of it
  // only through on_acknowledged.
  if (acknowledged && on_acknowledged) on_acknowledged(*chunk.record_id);
}

}  // namespace drv::sim
