/*
 * A Winsock TCP client and name resolver for the link. Connect tries each numeric address in turn,
 * using a non-blocking socket, with one shared deadline, and keeps the first that connects.
 * WriteAll and ReadExactly loop over send and recv. When the socket would block they wait through
 * WSAPoll up to a deadline. Any failure other than a read time-out closes the socket, so Connected
 * turns false. Each object pairs its own WSAStartup with a WSACleanup in its destructor, and calls
 * WSACleanup only if startup succeeded.
 */
#include "platform/win32_tcp_connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace drv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Lets a unique_ptr free the getaddrinfo list on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Rounds up, so 0.4 ms left waits 1 ms rather than turning into a non-waiting poll. A past
// deadline gives 0, and a far deadline is clamped to the int range WSAPoll takes.
int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

enum class Wait { kReady, kTimeout, kError };

// Error and hang-up conditions count as ready: the next send or recv reports them.
Wait WaitFor(SOCKET socket, short events, SteadyClock::time_point deadline) {
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = events;
  const int rc = WSAPoll(&p, 1, RemainingMs(deadline));
  if (rc > 0) return Wait::kReady;
  if (rc == 0) return Wait::kTimeout;
  return Wait::kError;
}

// Names are looked up by the link's resolver on a thread of its own; here only numeric
// addresses are taken, so a connect never waits for a name server.
AddrList NumericAddresses(const std::string& host, const std::string& service) {
  // With AI_NUMERICHOST a name fails at once. The resulting empty list makes Connect's loop run
  // zero times and return false.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  return AddrList(found);
}

bool ConnectOne(SOCKET socket, const addrinfo& address, SteadyClock::time_point deadline) {
  // On a non-blocking socket an immediate success is rare; the usual answer is WSAEWOULDBLOCK,
  // meaning the connect is under way.
  if (connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // A refused connect shows as an error condition (POLLERR), never as writable.
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = POLLOUT;
  // Zero (deadline passed) and a poll error both count as failure for this address.
  if (WSAPoll(&p, 1, RemainingMs(deadline)) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  int error = 0;
  int length = sizeof error;
  // SO_ERROR holds the connect's final outcome once the socket is writable.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
  return error == 0;
}

}  // namespace

Win32TcpConnection::Win32TcpConnection(int write_timeout_ms) : write_timeout_ms_(write_timeout_ms) {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// The socket is closed before WSACleanup, while Winsock is still started.
Win32TcpConnection::~Win32TcpConnection() {
  Disconnect();
  if (started_) WSACleanup();
}

bool Win32TcpConnection::Connect(const std::string& host, int32_t port, int timeout_ms) {
  // An earlier connection is dropped even when the new arguments are rejected.
  Disconnect();
  if (!started_ || host.empty() || port < 1 || port > 65535) return false;
  // A negative time-out becomes 0, so only a connect that completes without waiting can succeed.
  if (timeout_ms < 0) timeout_ms = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);

  const AddrList addresses = NumericAddresses(host, std::to_string(port));
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
    const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) == 0 && ConnectOne(s, *a, deadline)) {
      // Frames are single small writes followed by a wait for the reply: no coalescing delay.
      const BOOL on = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      socket_ = s;
      return true;
    }
    closesocket(s);
    // The deadline is shared by all addresses. With 3000 ms in all and a first address that takes
    // 2900 ms, the next address gets only the remaining 100 ms.
    if (SteadyClock::now() >= deadline) break;
  }
  return false;
}

bool Win32TcpConnection::WriteAll(std::span<const uint8_t> data) {
  if (!Connected()) return false;
  const SOCKET s = static_cast<SOCKET>(socket_);
  // One deadline covers the whole call, not each send.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(write_timeout_ms_);
  std::size_t done = 0;
  while (done < data.size()) {
    // Each send is capped at 1 MiB (1 << 20), so the length always fits the int that send takes.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
    const int n = send(s, reinterpret_cast<const char*>(data.data() + done), chunk, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A zero return, any other error, or a wait that times out or fails all end the connection.
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, POLLOUT, deadline) == Wait::kReady) continue;
    // A peer that takes nothing for the whole write time-out is as good as gone.
    Disconnect();
    return false;
  }
  return true;
}

TcpConnection::ReadResult Win32TcpConnection::ReadExactly(uint8_t* buffer, std::size_t size, int timeout_ms,
                                                          int total_timeout_ms) {
  ReadResult result;
  if (!Connected()) return result;
  const SOCKET s = static_cast<SOCKET>(socket_);
  // A peer that drips a byte now and then never lets the idle time-out strike.
  const auto total_deadline = total_timeout_ms < 0 ? SteadyClock::time_point::max()
                                                   : SteadyClock::now() + std::chrono::milliseconds(total_timeout_ms);
  while (result.bytes < size) {
    const int want = static_cast<int>(std::min<std::size_t>(size - result.bytes, 1 << 20));
    // recv returning 0 means the peer closed. That case falls through to kClosed below.
    const int n = recv(s, reinterpret_cast<char*>(buffer + result.bytes), want, 0);
    if (n > 0) {
      result.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      // The time-out counts from the last byte that arrived, not from the start of the read.
      const auto deadline =
          std::min(SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), total_deadline);
      const Wait wait = WaitFor(s, POLLIN, deadline);
      if (wait == Wait::kReady) continue;
      if (wait == Wait::kTimeout) {
        // The connection stays open, and result.bytes tells how much of the buffer was filled.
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

bool Win32TcpConnection::HasIncoming() {
  if (!Connected()) return false;
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket_);
  p.events = POLLIN;
  // A zero time-out makes this a pure check. Error and hang-up count as incoming, so the next read
  // reports them.
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void Win32TcpConnection::Disconnect() {
  if (!Connected()) return;
  // The socket handle is kept as uintptr_t, with kNoSocket as the closed marker.
  closesocket(static_cast<SOCKET>(socket_));
  socket_ = kNoSocket;
}

Win32Resolver::Win32Resolver() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Win32Resolver::~Win32Resolver() {
  if (started_) WSACleanup();
}

std::optional<std::string> Win32Resolver::NumericAddress(const std::string& host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // Answers with the host text unchanged when it parses as a numeric IPv4 or IPv6 address, and
  // nullopt for a name.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  freeaddrinfo(found);
  return host;
}

Resolver::Answer Win32Resolver::Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  Answer answer;
  // Without AI_NUMERICHOST this may query name servers and block for as long as they take.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // Only "host not found" and "no data" mean the name does not exist. Every other error is a
    // failure of the lookup itself.
    answer.outcome = (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) ? Outcome::kNotFound : Outcome::kFailed;
    return answer;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    // An address that cannot be turned back into numeric text is skipped rather than failing the
    // lookup.
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    // An address returned more than once is kept once, at its first position.
    if (std::find(answer.addresses.begin(), answer.addresses.end(), text) == answer.addresses.end()) {
      answer.addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  // If every address was skipped, the name counts as not found.
  answer.outcome = answer.addresses.empty() ? Outcome::kNotFound : Outcome::kFound;
  return answer;
}

}  // namespace drv
