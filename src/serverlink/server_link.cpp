#include "serverlink/server_link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <utility>

#include "base/date_time.h"
#include "base/guarded.h"
#include "wire/frames.h"
#include "wire/greeting.h"
#include "wire/message_types.h"

namespace drv {

namespace {
constexpr const char kLogConnecting[] = "Соединение...";
constexpr const char kLogConnected[] = "Соединение установлено.";
constexpr const char kLogNetworkErrors[] = "Ошибки по сети - переподсоединение.";
constexpr const char kLogServerDisconnect[] = "Сервер дал команду на рассоединение.";
constexpr const char kLogAccessDenied[] = "Доступ запрещен.";

// Operator notices: a condition told once when it starts or its reason changes, once when it ends.
constexpr const char kNoticeAttempt[] = "server link: attempt";
constexpr const char kNoticeLookup[] = "server link: lookup";
constexpr const char kNoticeConfig[] = "server link: configuration";
constexpr const char kConfigBackText[] = "Раздел [ServerHost] файла drvlarna.ini снова прочитан.";

std::string Where(const ServerHostSettings& host) { return host.Address + ":" + std::to_string(host.Port); }

std::string ConnectFailedText(TcpConnection::ConnectError error, const ServerHostSettings& host) {
  const std::string head = "Нет соединения с сервером " + Where(host) + ": ";
  switch (error) {
    case TcpConnection::ConnectError::kRefused:
      return head + "соединение отвергнуто (порт не слушается).";
    case TcpConnection::ConnectError::kTimedOut:
      return head + "сервер не ответил за 2,5 с.";
    case TcpConnection::ConnectError::kNotResolved:
      return head + "имя сервера не найдено.";
    case TcpConnection::ConnectError::kInvalidAddress:
      return head + "неверный адрес.";
    case TcpConnection::ConnectError::kUnreachable:
      return head + "сеть или узел недоступны.";
    case TcpConnection::ConnectError::kNone:
    case TcpConnection::ConnectError::kOther:
      break;
  }
  return head + "ошибка сети.";
}

std::string ServerReachableText(const ServerHostSettings& host) {
  return "Сервер " + Where(host) + " снова доступен.";
}

std::string InvalidPortText(int32_t port) {
  return "Нет соединения с сервером: неверный порт " + std::to_string(port) +
         " в [ServerHost] файла drvlarna.ini (допустимо 1-65535); попытки соединения не выполняются.";
}

std::string InvalidAddressText(const std::string& address) {
  return "Нет соединения с сервером: неверный адрес «" + address +
         "» в [ServerHost] файла drvlarna.ini; попытки соединения не выполняются.";
}

std::string ConfigLostText(const ServerHostSettings& host) {
  return "Файл drvlarna.ini не прочитан или в нём нет раздела [ServerHost]; используется прежний адрес сервера " +
         Where(host) + ".";
}

std::string LookupFailedText(const std::string& name, Resolver::Outcome outcome) {
  return "Адрес сервера «" + name + "» не найден: " +
         (outcome == Resolver::Outcome::kNotFound ? "такого имени нет." : "служба имён не ответила.");
}

std::string LookupSlowText(const std::string& name) {
  return "Адрес сервера «" + name + "» ещё не найден: служба имён отвечает медленно, поиск продолжается.";
}

std::string LookupFallbackText(const std::string& name, const std::string& address) {
  return "Адрес сервера «" + name + "» не удалось найти заново; используется прежний адрес " + address + ".";
}

std::string LookupFoundText(const std::string& name, const std::string& address) {
  return "Адрес сервера «" + name + "» найден: " + address + ".";
}

bool EndsConnection(uint32_t type) { return type == mtAccessDenied || type == mtDropLink || type == mtDisconnect; }

std::span<const uint8_t> PayloadOf(const QueuedMessage& message) {
  if (message.bytes.size() <= kMessageHeaderSize) return {};
  return std::span<const uint8_t>(message.bytes).subspan(kMessageHeaderSize);
}
}  // namespace

ServerLink::ServerLink(ServerLinkConfig config)
    : config_(std::move(config)),
      notices_([this](const std::string& text) { Log(text); }),
      last_keep_alive_ms_(config_.clock.MonotonicMs()) {
  last_progress_ms_ = config_.clock.MonotonicMs();
}

ServerLink::~ServerLink() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
  // A lookup still running calls Wake(): it must let go of this object before the rest goes.
  lookup_.reset();
}

bool ServerLink::EnqueueMessage(uint32_t type, std::span<const uint8_t> payload) {
  const bool stored = queue_.EnqueueMessage(type, payload);
  Wake();
  return stored;
}

bool ServerLink::EnqueueReplayed(uint32_t type, std::span<const uint8_t> payload, const std::string& path) {
  const bool stored = queue_.EnqueueReplayed(type, payload, path);
  Wake();
  return stored;
}

bool ServerLink::EnqueueJournaled(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) {
  const bool stored = queue_.EnqueueJournaled(type, payload, journal_seq);
  Wake();
  return stored;
}

bool ServerLink::EnqueueHeld(uint32_t type, std::span<const uint8_t> payload, uint64_t held_id) {
  const bool stored = queue_.EnqueueHeld(type, payload, held_id);
  Wake();
  return stored;
}

// ---------------------------------------------------------------------------------------
// Steps

bool ServerLink::Step() {
  if (established_) return ConnectedStep();
  // No connection stands: nothing may wait in memory for one.
  if (!queue_.IsEmpty()) SpoolQueued();
  if (pending_attempt_) {
    if (reconnect_allowed_) return ContinueAttempt();
    pending_attempt_.reset();
  }
  if (reconnect_allowed_) {
    if (!DueSince(last_connect_ms_, kReconnectIntervalMs)) return false;
    ConnectionAttempt();
    return true;
  }
  if (!denied_logged_ && !stop_requested_) {
    // A stop also forbids reconnecting; only a real refusal is worth the line.
    denied_logged_ = true;
    Log(kLogAccessDenied);
  }
  return false;
}

bool ServerLink::ConnectedStep() {
  if (error_count_ > kErrorLimit) {
    error_count_ = 0;
    Log(kLogNetworkErrors);
    EndConnection(true);
    return true;
  }
  // The frame that follows a message is its reply: nothing is written while one is owed.
  if (awaited_) return AwaitReply();
  // What the server sent unasked is taken now, or it would be read as the next reply.
  bool incoming = false;
  try {
    incoming = client_ && client_->HasIncoming();
  } catch (...) {
    Report("incoming: " + CurrentExceptionText());
  }
  if (incoming) return ReadUnsolicited();
  if (WriteNext()) return true;

  // Runs in idle steps: the buffer keeps the last read, so a reply that brought nothing is
  // counted again in every step until something valid arrives.
  if (reply_buffer_.empty()) ++error_count_;
  return false;
}

bool ServerLink::WriteNext() {
  // The place to choose what goes next: the queue's head, else a due keep-alive.
  QueuedMessage message;
  if (!queue_.IsEmpty() && queue_.PeekForSend(message)) {
    // A live record leaves only once it is on disk.
    if (message.origin == MessageOrigin::kRecord && message.record_id != 0) {
      config_.spool.AwaitJournaled(message.record_id);
    }
    const std::optional<ParsedMessage> sent = ValidateMessage(message.bytes);
    awaited_ = Awaited{false, message.type, message.origin,
                       message.origin == MessageOrigin::kReplayed ? message.spool_path : std::string(),
                       config_.clock.MonotonicMs(), message.record_id, sent ? sent->sequence : 0};
    if (!first_written_) first_written_ = awaited_->sequence;
    last_written_ = std::max(last_written_, awaited_->sequence);
    if (!SendFrame(message.bytes)) {
      EndConnection(true);
      return true;
    }
    AwaitReply();
    return true;
  }
  if (!accepted_ || !DueSince(last_keep_alive_ms_, kKeepAliveIntervalMs)) return false;
  last_keep_alive_ms_ = config_.clock.MonotonicMs();
  awaited_ = Awaited{true, mtKeepAlive, MessageOrigin::kConnection, std::string(), last_keep_alive_ms_, 0};
  if (!SendFrame(BuildMessage(mtKeepAlive, {}, 0))) {
    EndConnection(true);
    return true;
  }
  AwaitReply();
  return true;
}

bool ServerLink::AwaitReply() {
  const uint64_t elapsed = config_.clock.MonotonicMs() - awaited_->written_ms;
  // The reply did not come within its limit: what the connection carried is spooled.
  if (elapsed >= kReplyDeadlineMs) return ReplyFailed();
  const ReadOutcome outcome = ReceiveFrame(kReplyDeadlineMs - elapsed);
  if (outcome != ReadOutcome::kReply) ++error_count_;
  if (outcome == ReadOutcome::kClosed) {
    ClientDisconnected();
    EndConnection(true);
    return true;
  }
  if (outcome == ReadOutcome::kOutOfStep) return ReplyFailed();
  if (outcome == ReadOutcome::kNoReply) {
    // Still owed: the next steps read on, and write nothing, until the deadline.
    if (config_.clock.MonotonicMs() - awaited_->written_ms >= kReplyDeadlineMs) return ReplyFailed();
    return true;
  }

  // The frame read answers the awaited one; a failure below still finds its file on the wire.
  const bool message = !awaited_->keep_alive;
  if (reply_buffer_.empty()) {
    ++error_count_;
    if (message) return ReplyFailed();  // a reply of length 0 answers nothing
    awaited_.reset();
    return true;
  }
  const std::optional<ParsedMessage> parsed = ValidateMessage(reply_buffer_);
  if (!parsed) {
    // Neither counts nor resets; but a message it was meant to answer is not answered.
    if (message) return ReplyFailed();
    awaited_.reset();
    return true;
  }
  error_count_ = 0;
  TickIndicator();
  if (!AnswersAwaited(parsed->sequence)) {
    // Someone else's reply, or the server's own: obeyed, and the awaited reply read on.
    HandleReply(parsed->type);
    return true;
  }
  try {
    reply_payload_ = parsed->payload;
  } catch (const std::bad_alloc&) {
    ++error_count_;
  }
  if (!EndsConnection(parsed->type)) {
    if (message) MessageAnswered(*awaited_, parsed->type);
    awaited_.reset();
  }
  // A command that ends the connection leaves the awaited message unanswered.
  HandleReply(parsed->type);
  awaited_.reset();
  return true;
}

bool ServerLink::AnswersAwaited(int64_t sequence) {
  const int64_t sent = awaited_->sequence;
  if (echoing_) return sequence == sent;
  // 0 proves nothing: keep-alives and a process's very first message go with it, and a
  // server that does not echo puts it in every reply.
  if (sequence == 0) return true;
  if (sequence == sent) {
    echoing_ = true;
    return true;
  }
  // The number of an earlier message of this connection: an echoing server's stale reply.
  if (first_written_ && sequence >= *first_written_ && sequence <= last_written_) {
    echoing_ = true;
    return false;
  }
  return true;
}

bool ServerLink::ReadUnsolicited() {
  const ReadOutcome outcome = ReceiveFrame(kReplyDeadlineMs);
  if (outcome == ReadOutcome::kClosed) {
    ++error_count_;
    ClientDisconnected();
    EndConnection(true);
    return true;
  }
  // Only a frame that never completes ends the connection: its rest would be read as a reply.
  if (outcome == ReadOutcome::kOutOfStep) {
    ++error_count_;
    return ReplyFailed();
  }
  if (outcome == ReadOutcome::kNoReply || reply_buffer_.empty()) return true;
  const std::optional<ParsedMessage> parsed = ValidateMessage(reply_buffer_);
  if (!parsed) return true;
  error_count_ = 0;
  TickIndicator();
  // A command is obeyed; an acknowledgement answers no message and confirms no file.
  HandleReply(parsed->type);
  return true;
}

bool ServerLink::ReplyFailed() {
  Log(kLogNetworkErrors);
  EndConnection(true);
  return true;
}

void ServerLink::MessageAnswered(const Awaited& message, uint32_t reply_type) {
  queue_.Drop();
  switch (message.origin) {
    case MessageOrigin::kReplayed:
      // Only the reply read right after a file's message confirms that file.
      if (reply_type == mtStoredEventAck || reply_type == mtLinkStateAck) {
        if (message.type == mtStoredEvent) ++events_delivered_;
        config_.spool.SpoolAcknowledged(message.spool_path);
      } else {
        config_.spool.ReplayAnswered(message.spool_path);
      }
      break;
    case MessageOrigin::kRecord:
      if (message.type == mtEvent) ++events_delivered_;
      if (message.record_id != 0) config_.spool.JournaledAnswered(message.record_id);
      break;
    case MessageOrigin::kHeld:
      // Sent as a stored record, it is the server's only once acknowledged; any other reply
      // leaves it in memory, to go again.
      if (reply_type != mtStoredEventAck && reply_type != mtLinkStateAck) break;
      if (message.type == mtStoredEvent) ++events_delivered_;
      config_.spool.HeldAnswered(message.record_id);
      break;
    case MessageOrigin::kConnection:
      break;
  }
}

void ServerLink::HandleReply(uint32_t type) {
  switch (type) {
    case mtAccepted:
      accepted_ = true;
      break;
    case mtPoll:
      EnqueueMessage(mtPollAnswer, {});
      break;
    case mtAccessDenied:
      reconnect_allowed_ = false;
      DropConnection();
      break;
    case mtDropLink:
      DropConnection();
      break;
    case mtDisconnect:
      // The socket stays open; the next attempt, a full interval later, closes it.
      error_count_ = 0;
      last_connect_ms_ = config_.clock.MonotonicMs();
      server_connected_ = false;
      TickIndicator();
      Log(kLogServerDisconnect);
      EndConnection(false);
      break;
    default:
      break;
  }
}

std::optional<ServerHostSettings> ServerLink::HostForAttempt() {
  ServerHostSettings host;
  if (config_.read_server_host_section) {
    const ServerHostReading reading = config_.read_server_host_section();
    const bool lost = last_good_host_ && (!reading.section_found || (last_good_had_address_ && !reading.address_found) ||
                                          (last_good_had_port_ && !reading.port_found));
    if (lost) {
      // Caught while an editor rewrites it, or gone for a moment: the link stays where it was.
      notices_.Raise(kNoticeConfig, ConfigLostText(*last_good_host_));
      return last_good_host_;
    }
    notices_.Clear(kNoticeConfig, kConfigBackText);
    host = reading.host;
    if (reading.section_found && PortInRange(host.Port) && !host.Address.empty()) {
      last_good_host_ = host;
      last_good_had_address_ = reading.address_found;
      last_good_had_port_ = reading.port_found;
    }
  } else if (config_.read_server_host) {
    host = config_.read_server_host();
  }
  if (!PortInRange(host.Port)) {
    notices_.Raise(kNoticeAttempt, InvalidPortText(host.Port));
    return std::nullopt;
  }
  if (host.Address.empty()) {
    notices_.Raise(kNoticeAttempt, InvalidAddressText(host.Address));
    return std::nullopt;
  }
  return host;
}

void ServerLink::ConnectionAttempt() {
  last_connect_ms_ = config_.clock.MonotonicMs();
  std::optional<ServerHostSettings> host;
  try {
    host = HostForAttempt();
  } catch (...) {
    Report("server host: " + CurrentExceptionText());
  }
  // No attempt with a port or address no connection can use; the file is read again later.
  if (!host) return;

  TickIndicator();
  Log(kLogConnecting);
  ++connection_attempts_;
  client_.reset();
  accepted_ = false;
  awaited_.reset();
  echoing_ = false;
  first_written_.reset();
  last_written_ = 0;

  if (!config_.resolver) {
    ConnectToAddresses(*host, {host->Address});
    return;
  }
  if (!lookup_) {
    lookup_ = std::make_unique<HostLookup>(config_.resolver, [this] { Wake(); }, config_.start_lookup_thread);
  }
  if (const std::optional<std::string> numeric = config_.resolver->NumericAddress(host->Address)) {
    ConnectToAddresses(*host, {*numeric});
    return;
  }
  const uint64_t lookups_before = lookup_->Sequence();
  const std::optional<std::vector<std::string>> last_good = lookup_->LastGood(host->Address);
  lookup_->Start(host->Address);
  if (last_good) {
    // The last good answer serves while a new lookup runs; a failed one is told.
    const std::optional<HostLookup::Finished> last = lookup_->Last(host->Address);
    if (last && last->answer.outcome != Resolver::Outcome::kFound) {
      notices_.Raise(kNoticeLookup, LookupFallbackText(host->Address, last_good->front()));
    } else {
      notices_.Clear(kNoticeLookup, LookupFoundText(host->Address, last_good->front()));
    }
    ConnectToAddresses(*host, *last_good);
    return;
  }
  pending_attempt_ = PendingAttempt{*host, config_.clock.MonotonicMs(), lookups_before};
  ContinueAttempt();
}

bool ServerLink::ContinueAttempt() {
  const PendingAttempt pending = *pending_attempt_;
  const std::string& name = pending.host.Address;
  const std::optional<HostLookup::Finished> last = lookup_->Last(name);
  if (last && last->sequence > pending.lookups_before) {
    pending_attempt_.reset();
    if (last->answer.outcome == Resolver::Outcome::kFound && !last->answer.addresses.empty()) {
      notices_.Clear(kNoticeLookup, LookupFoundText(name, last->answer.addresses.front()));
      // The connect's own time-out counts from here, with the address in hand.
      ConnectToAddresses(pending.host, last->answer.addresses);
    } else {
      notices_.Raise(kNoticeLookup, LookupFailedText(name, last->answer.outcome));
      AttemptFailed();
    }
    return true;
  }
  // Another name's lookup still runs: this one starts when it ends.
  if (!lookup_->Running()) lookup_->Start(name);
  if (config_.clock.MonotonicMs() - pending.started_ms < kLookupWaitMs) return false;
  pending_attempt_.reset();
  notices_.Raise(kNoticeLookup, LookupSlowText(name));
  AttemptFailed();
  return true;
}

void ServerLink::ConnectToAddresses(const ServerHostSettings& host, const std::vector<std::string>& addresses) {
  // Up while the connect runs, as the window and the replay know it; the hand-off waits
  // for an established connection and spools meanwhile.
  server_connected_ = true;
  bool connected = false;
  TcpConnection::ConnectError error = TcpConnection::ConnectError::kOther;
  try {
    const std::size_t count = std::min(addresses.size(), kMaxAddressesPerAttempt);
    for (std::size_t i = 0; i < count && !connected && !stop_requested_; ++i) {
      client_ = config_.make_connection();
      if (!client_) break;
      if (client_->Connect(addresses[i], host.Port, kConnectTimeoutMs)) {
        connected = true;
      } else {
        error = client_->LastConnectError();
      }
    }
    if (connected) SendGreeting();
  } catch (...) {
    Report("connect: " + CurrentExceptionText());
    connected = false;
  }
  established_ = connected;
  server_connected_ = connected;
  if (!connected) {
    notices_.Raise(kNoticeAttempt, ConnectFailedText(error, host));
    AttemptFailed();
    return;
  }
  notices_.Clear(kNoticeAttempt, ServerReachableText(host));
  ++connections_made_;
  config_.spool.ReleaseReplayWait();
  Log(kLogConnected);
  TickIndicator();
}

void ServerLink::AttemptFailed() {
  server_connected_ = false;
  // What was queued during the attempt had no connection to go on.
  SpoolQueued();
}

void ServerLink::SendGreeting() {
  EnqueueMessage(mtHello, kHelloPayload);
  const bool port_open = config_.port_open ? config_.port_open() : false;
  EnqueueMessage(mtPortState, PortStateRecord(config_.com_port, port_open));
  const std::array<uint8_t, 1> first_number{FirstNumberByte(config_.first_number)};
  EnqueueMessage(mtFirstNumber, first_number);
  EnqueueMessage(mtVersion, VersionRecord(config_.version_text));
}

void ServerLink::ClientDisconnected() {
  server_connected_ = false;
  TickIndicator();
}

void ServerLink::DropConnection() {
  server_connected_ = false;
  TickIndicator();
  EndConnection(true);
}

void ServerLink::EndConnection(bool close) {
  const bool was_established = established_.exchange(false);
  server_connected_ = false;
  if (close && client_) {
    try {
      const bool was_open = client_->Connected();
      client_->Disconnect();
      if (was_open) ClientDisconnected();
    } catch (...) {
    }
  }
  // A file whose message was on the wire when the connection ended may be what the server
  // cannot take; the replay counts such endings.
  if (was_established && awaited_ && !awaited_->spool_path.empty()) {
    config_.spool.ReplayInterrupted(awaited_->spool_path);
  }
  awaited_.reset();
  SpoolQueued();
}

void ServerLink::SpoolQueued() { SpoolRecords(queue_.TakeAll()); }

void ServerLink::SpoolWaiting() { SpoolRecords(queue_.TakeWaiting()); }

void ServerLink::SpoolRecords(const std::vector<QueuedMessage>& messages) {
  for (const QueuedMessage& message : messages) {
    // Replayed messages are still on disk, held ones still in the keeper; the rest belongs to
    // the connection that ended.
    if (message.origin == MessageOrigin::kReplayed) {
      try {
        config_.spool.ReplayWithdrawn(message.spool_path);
      } catch (...) {
        Report("withdrawing a replayed message: " + CurrentExceptionText());
      }
    }
    if (message.origin != MessageOrigin::kRecord) continue;
    try {
      config_.spool.SpoolUndeliveredJournaled(message.type, PayloadOf(message), message.record_id);
    } catch (...) {
      Report("spooling an undelivered record: " + CurrentExceptionText());
    }
  }
}

bool ServerLink::SendFrame(std::span<const uint8_t> message) {
  bool written = false;
  try {
    written = client_ && client_->WriteAll(BuildFrame(message));
  } catch (...) {
    Report("write: " + CurrentExceptionText());
    written = false;
  }
  if (written) return true;
  ++error_count_;
  if (client_) {
    try {
      client_->Disconnect();
    } catch (...) {
    }
  }
  ClientDisconnected();
  return false;
}

ServerLink::ReadOutcome ServerLink::ReceiveFrame(uint64_t budget_ms) {
  reply_buffer_.clear();
  if (!client_) return ReadOutcome::kClosed;
  const uint64_t start = config_.clock.MonotonicMs();
  const auto remaining_ms = [&]() -> int {
    const uint64_t elapsed = config_.clock.MonotonicMs() - start;
    return elapsed >= budget_ms ? 0 : static_cast<int>(std::min<uint64_t>(budget_ms - elapsed, kReplyDeadlineMs));
  };
  const auto idle_ms = [](int remaining) { return std::min(remaining, kReplyReadTimeoutMs); };
  try {
    std::array<uint8_t, kTransportHeaderSize> header{};
    int remaining = remaining_ms();
    TcpConnection::ReadResult result = client_->ReadExactly(header.data(), header.size(), idle_ms(remaining), remaining);
    if (result.status == TcpConnection::ReadStatus::kTimeout && result.bytes > 0) {
      // A header once begun is read to its end within the budget, however it pauses.
      remaining = remaining_ms();
      const std::size_t got = result.bytes;
      if (remaining > 0) {
        result = client_->ReadExactly(header.data() + got, header.size() - got, remaining, remaining);
        result.bytes += got;
      }
    }
    if (result.status == TcpConnection::ReadStatus::kClosed) return ReadOutcome::kClosed;
    if (result.status != TcpConnection::ReadStatus::kOk) {
      // Bytes of a header already taken from the stream cannot be put back.
      return result.bytes == 0 ? ReadOutcome::kNoReply : ReadOutcome::kOutOfStep;
    }

    // A wrong mark leaves the body in the stream, where it would be read as the next header.
    const std::optional<int32_t> length = TransportMessageLength(header);
    if (!length || *length < 0 || *length > kMaxMessageLength) return ReadOutcome::kOutOfStep;

    const auto size = static_cast<std::size_t>(*length);
    reply_buffer_.resize(size);
    std::size_t received = 0;
    int retries = 0;
    while (received < size) {
      remaining = remaining_ms();
      if (remaining <= 0) break;
      const std::size_t piece = std::min(size - received, kBodyPieceSize);
      result = client_->ReadExactly(reply_buffer_.data() + received, piece, idle_ms(remaining), remaining);
      received += std::min(result.bytes, piece);
      if (result.status == TcpConnection::ReadStatus::kOk) continue;
      if (result.status == TcpConnection::ReadStatus::kClosed) {
        reply_buffer_.clear();
        return ReadOutcome::kClosed;
      }
      if (retries++ >= kMaxBodyRetries) break;
    }
    if (received < size) {
      reply_buffer_.clear();
      return ReadOutcome::kOutOfStep;
    }
    return ReadOutcome::kReply;
  } catch (...) {
    reply_buffer_.clear();
    Report("reply read: " + CurrentExceptionText());
    return ReadOutcome::kOutOfStep;
  }
}

// ---------------------------------------------------------------------------------------
// Helpers

void ServerLink::Log(const std::string& text) {
  config_.observer.LogLine(FormatDateAndTime(config_.clock.Now()) + " " + text);
}

void ServerLink::TickIndicator() { config_.observer.TickServerIndicator(server_connected_.load()); }

void ServerLink::Report(const std::string& what) {
  if (config_.reporter == nullptr) return;
  try {
    config_.reporter->ReportException("server link", what);
  } catch (...) {
  }
}

bool ServerLink::DueSince(std::optional<uint64_t> since, uint64_t interval) const {
  if (!since) return true;
  return config_.clock.MonotonicMs() - *since > interval;
}

void ServerLink::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    ++wake_generation_;
  }
  wake_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Thread

bool ServerLink::CanSkipStep(uint64_t& wake_at_ms) const {
  wake_at_ms = kNoDeadline;
  if (!established_) {
    // Something queued without a connection goes to the spool at once.
    if (!queue_.IsEmpty()) return false;
    if (pending_attempt_) {
      // A lookup that ends wakes the loop.
      const std::optional<HostLookup::Finished> last = lookup_->Last(pending_attempt_->host.Address);
      if (last && last->sequence > pending_attempt_->lookups_before) return false;
      wake_at_ms = pending_attempt_->started_ms + kLookupWaitMs;
      return true;
    }
    if (reconnect_allowed_) {
      if (DueSince(last_connect_ms_, kReconnectIntervalMs)) return false;
      wake_at_ms = *last_connect_ms_ + kReconnectIntervalMs + 1;
      return true;
    }
    return denied_logged_ || stop_requested_;
  }
  // An empty reply buffer counts an error in every step: those steps keep their pace.
  if (error_count_ > kErrorLimit || awaited_ || reply_buffer_.empty() || !queue_.IsEmpty()) {
    return false;
  }
  if (accepted_) {
    if (DueSince(last_keep_alive_ms_, kKeepAliveIntervalMs)) return false;
    wake_at_ms = last_keep_alive_ms_ + kKeepAliveIntervalMs + 1;
  }
  return true;
}

void ServerLink::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Execute(); });
}

void ServerLink::RequestStop() {
  reconnect_allowed_ = false;
  stop_requested_ = true;
  Wake();
}

bool ServerLink::WaitStopped(int timeout_ms) {
  if (!started_) return true;
  std::unique_lock lock(stopped_mutex_);
  stopped_cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [this] { return stopped_; });
  return stopped_;
}

void ServerLink::Execute() {
  while (!stop_requested_) {
    last_progress_ms_ = config_.clock.MonotonicMs();
    uint64_t generation = 0;
    {
      std::lock_guard lock(wake_mutex_);
      generation = wake_generation_;
    }
    uint64_t wake_at_ms = kNoDeadline;
    if (CanSkipStep(wake_at_ms)) {
      // Nothing can happen before the deadline unless someone enqueues or asks to stop; the
      // wait still ends now and then to stamp its progress.
      const uint64_t now = config_.clock.MonotonicMs();
      const uint64_t until = std::min(wake_at_ms, now + kMaxIdleWaitMs);
      std::unique_lock lock(wake_mutex_);
      config_.clock.WaitUntil(wake_cv_, lock, until,
                              [&] { return stop_requested_.load() || wake_generation_ != generation; });
      continue;
    }
    bool worked = false;
    try {
      worked = Step();
    } catch (...) {
      // An unexpected fault must not end the link; the next step goes on.
      Report(CurrentExceptionText());
    }
    // A step that sent or read goes straight on to the next: the link keeps the server's pace.
    if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CloseClientAtEnd();
  {
    std::lock_guard lock(stopped_mutex_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

ServerLink::LoopPass ServerLink::RunLoopPass(uint64_t& wake_at_ms) {
  wake_at_ms = kNoDeadline;
  {
    std::lock_guard lock(stopped_mutex_);
    if (stopped_) return LoopPass::kEnded;
  }
  if (stop_requested_) {
    CloseClientAtEnd();
    std::lock_guard lock(stopped_mutex_);
    stopped_ = true;
    started_ = true;
    return LoopPass::kEnded;
  }
  last_progress_ms_ = config_.clock.MonotonicMs();
  if (CanSkipStep(wake_at_ms)) return LoopPass::kIdle;
  bool worked = false;
  try {
    worked = Step();
  } catch (...) {
    Report(CurrentExceptionText());
  }
  if (worked) return LoopPass::kWorked;
  wake_at_ms = config_.clock.MonotonicMs() + 1;
  return LoopPass::kIdle;
}

void ServerLink::CloseClientAtEnd() {
  // A stop between steps: nothing is in flight, whatever is still queued is undelivered.
  established_ = false;
  awaited_.reset();
  SpoolQueued();
  if (!client_) return;
  try {
    if (client_->Connected()) {
      client_->Disconnect();
      ClientDisconnected();
    }
  } catch (...) {
  }
  client_.reset();
}

}  // namespace drv
