#include "platform/posix_tcp_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace drv {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

enum class Wait { kReady, kTimeout, kError };

// Waits for `events` on fd until the deadline. Error and hang-up conditions count as ready:
// the next send or recv reports them properly.
Wait WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return Wait::kReady;
    if (rc == 0) return Wait::kTimeout;
    if (errno != EINTR) return Wait::kError;
    if (SteadyClock::now() >= deadline) return Wait::kTimeout;
  }
}

// Names are looked up by the link's resolver on a thread of its own; here only numeric
// addresses are taken, so a connect never waits for a name server.
AddrList NumericAddresses(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  return AddrList(found);
}

TcpConnection::ConnectError ErrorOf(int error) {
  switch (error) {
    case 0:
      return TcpConnection::ConnectError::kNone;
    case ECONNREFUSED:
      return TcpConnection::ConnectError::kRefused;
    case ETIMEDOUT:
      return TcpConnection::ConnectError::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return TcpConnection::ConnectError::kUnreachable;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return TcpConnection::ConnectError::kInvalidAddress;
    default:
      return TcpConnection::ConnectError::kOther;
  }
}

TcpConnection::ConnectError ConnectOne(int fd, const addrinfo& address, SteadyClock::time_point deadline) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return TcpConnection::ConnectError::kNone;
  // On a non-blocking socket an interrupted connect goes on in the background, as EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return ErrorOf(errno);
  const Wait wait = WaitFor(fd, POLLOUT, deadline);
  if (wait == Wait::kTimeout) return TcpConnection::ConnectError::kTimedOut;
  if (wait != Wait::kReady) return TcpConnection::ConnectError::kOther;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return TcpConnection::ConnectError::kOther;
  return ErrorOf(error);
}

}  // namespace

PosixTcpConnection::PosixTcpConnection(int write_timeout_ms) : write_timeout_ms_(write_timeout_ms) {}

PosixTcpConnection::~PosixTcpConnection() { Disconnect(); }

bool PosixTcpConnection::Connect(const std::string& host, int32_t port, int timeout_ms) {
  Disconnect();
  last_error_ = ConnectError::kInvalidAddress;
  if (host.empty() || port < 1 || port > 65535) return false;
  if (timeout_ms < 0) timeout_ms = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);

  const AddrList addresses = NumericAddresses(host, std::to_string(port));
  last_error_ = addresses ? ConnectError::kOther : ConnectError::kNotResolved;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    last_error_ = ConnectOne(fd, *a, deadline);
    if (last_error_ == ConnectError::kNone) {
      // Frames are single small writes followed by a wait for the reply: no coalescing delay.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = fd;
      return true;
    }
    close(fd);
    if (SteadyClock::now() >= deadline) break;
  }
  return false;
}

bool PosixTcpConnection::WriteAll(std::span<const uint8_t> data) {
  if (fd_ < 0) return false;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(write_timeout_ms_);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd_, POLLOUT, deadline) == Wait::kReady) {
      continue;
    }
    // A peer that takes nothing for the whole write time-out is as good as gone.
    Disconnect();
    return false;
  }
  return true;
}

TcpConnection::ReadResult PosixTcpConnection::ReadExactly(uint8_t* buffer, std::size_t size, int timeout_ms,
                                                          int total_timeout_ms) {
  ReadResult result;
  if (fd_ < 0) return result;
  // A peer that drips a byte now and then never lets the idle time-out strike: the whole
  // read has a limit of its own.
  const auto total_deadline = total_timeout_ms < 0 ? SteadyClock::time_point::max()
                                                   : SteadyClock::now() + std::chrono::milliseconds(total_timeout_ms);
  while (result.bytes < size) {
    const ssize_t n = recv(fd_, buffer + result.bytes, size - result.bytes, 0);
    if (n > 0) {
      result.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out counts from the last byte that arrived, not from the start of the read.
      const auto deadline =
          std::min(SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), total_deadline);
      const Wait wait = WaitFor(fd_, POLLIN, deadline);
      if (wait == Wait::kReady) continue;
      if (wait == Wait::kTimeout) {
        result.status = ReadStatus::kTimeout;
        return result;
      }
    }
    Disconnect();
    result.status = ReadStatus::kClosed;
    return result;
  }
  result.status = ReadStatus::kOk;
  return result;
}

bool PosixTcpConnection::HasIncoming() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Hang-up and error count too: the next read tells the link the connection is gone.
  return poll(&p, 1, 0) > 0;
}

std::optional<std::string> PosixResolver::NumericAddress(const std::string& host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  freeaddrinfo(found);
  return host;
}

Resolver::Answer PosixResolver::Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  Answer answer;
  if (rc != 0) {
    answer.outcome = (rc == EAI_NONAME
#ifdef EAI_NODATA
                      || rc == EAI_NODATA
#endif
                      )
                         ? Outcome::kNotFound
                         : Outcome::kFailed;
    return answer;
  }
  const AddrList list(found);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(answer.addresses.begin(), answer.addresses.end(), text) == answer.addresses.end()) {
      answer.addresses.emplace_back(text);
    }
  }
  answer.outcome = answer.addresses.empty() ? Outcome::kNotFound : Outcome::kFound;
  return answer;
}

void PosixTcpConnection::Disconnect() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace drv
