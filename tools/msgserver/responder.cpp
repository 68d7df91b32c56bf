/*
 * Chooses each frame's answer from the options and two counters: frames_ counts per connection and
 * total_ over the whole run. Server calls NewConnection on each accept and OnFrame once per frame,
 * in order, then carries out the returned Answer. The checks run in this order: close and exit
 * flags, crash, poisoned object, silence. Only then is a reply built, sent as a huge header, a cut
 * body or a normal frame with its variations.
 */
#include "responder.h"

#include "wire/message_types.h"
#include "wire/event_record.h"

namespace drv::msgserver {
namespace {

constexpr uint32_t kHugeLength = 0x7FFFFFF0;
constexpr uint32_t kCutAnnounced = 100;
constexpr std::size_t kCutSent = 10;

std::vector<uint8_t> TransportHeader(uint8_t mark, uint32_t length) {
  std::vector<uint8_t> header(kTransportHeaderSize, 0);
  header[0] = mark;
  PutLe32(&header[5], length);
  PutLe32(&header[17], length);
  return header;
}

}  // namespace

// total_ is kept, so exit_after and crash_after count across reconnects. Clearing muted_ limits
// the silence after a cut body to its own connection.
void Responder::NewConnection() {
  frames_ = 0;
  muted_ = false;
}

// Priority goes command, then poll, then type. Example: with "--poll-every 3", frames 3, 6, 9 get
// mtPoll even when frame 3 is a hello.
uint32_t Responder::ReplyType(const std::optional<ParsedMessage>& message) const {
  if (options_.command != 0 && frames_ == options_.command_after) return options_.command;
  if (options_.poll_every != 0 && frames_ % options_.poll_every == 0) return mtPoll;
  if (!message) return mtKeepAlive;
  switch (message->type) {
    case mtHello: return mtAccepted;
    case mtStoredEvent: return options_.no_ack ? mtKeepAlive : mtStoredEventAck;
    case mtLinkState: return options_.no_ack ? mtKeepAlive : mtLinkStateAck;
    default: return mtKeepAlive;
  }
}

Answer Responder::OnFrame(const std::optional<ParsedMessage>& message) {
  ++frames_;
  ++total_;
  Answer answer;
  // Set before any early return, so a silent or poisoned frame still closes or exits when its
  // count is reached.
  answer.close = options_.close_after != 0 && frames_ == options_.close_after;
  answer.exit = options_.exit_after != 0 && total_ == options_.exit_after;
  if (options_.crash_after != 0 && total_ == options_.crash_after) {
    answer.crash = true;
    return answer;
  }
  if (options_.poison_object != 0 && message && (message->type == mtEvent || message->type == mtStoredEvent) &&
      message->payload.size() >= 4 && static_cast<int32_t>(GetLe32(message->payload.data())) == options_.poison_object) {
    answer.close = true;
    return answer;
  }
  // Counters have already advanced, so unanswered frames still count toward every other option.
  if (hung_ || options_.silent || muted_ || (options_.silent_after != 0 && frames_ > options_.silent_after)) {
    return answer;
  }

  // Replies carry the sequence of the message they answer; the driver does not look at it.
  const std::vector<uint8_t> reply = BuildMessage(ReplyType(message), {}, message ? message->sequence : 0);
  // These counts need no zero check, because frames_ is at least 1 here and never equals 0; huge
  // length wins over a cut body on the same frame.
  if (frames_ == options_.huge_length_after) {
    answer.bytes = TransportHeader(kFrameMark, kHugeLength);
  } else if (frames_ == options_.cut_body_after) {
    answer.bytes = TransportHeader(kFrameMark, kCutAnnounced);
    answer.bytes.insert(answer.bytes.end(), reply.begin(), reply.begin() + kCutSent);
    // After the cut body nothing more is answered on this connection, so the announced 100 bytes
    // never arrive.
    muted_ = true;
  } else {
    answer.bytes = BuildFrame(reply);
    if (frames_ == options_.bad_mark_after) answer.bytes[0] = 0x00;
    answer.drip = frames_ == options_.drip_after;
    answer.delay_ms = options_.answer_delay_ms;
    // On the delayed frame, --delay-ms replaces --answer-delay-ms instead of adding to it.
    if (frames_ == options_.delay_after) answer.delay_ms = options_.delay_ms;
    if (frames_ == options_.extra_after) answer.extra = BuildFrame(BuildMessage(options_.extra, {}, 0));
  }
  return answer;
}

}  // namespace drv::msgserver
