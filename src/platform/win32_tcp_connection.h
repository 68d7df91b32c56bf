#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "serverlink/resolver.h"
#include "serverlink/tcp_connection.h"

namespace drv {

// The link's TCP client over Winsock, with the bounds of the POSIX one: the socket stays
// non-blocking and every wait goes through WSAPoll, so no call blocks longer than its
// time-out. Used from one thread at a time; safe to destroy in any state.
class Win32TcpConnection final : public TcpConnection {
 public:
  static constexpr int kDefaultWriteTimeoutMs = 2000;

  explicit Win32TcpConnection(int write_timeout_ms = kDefaultWriteTimeoutMs);
  ~Win32TcpConnection() override;
  Win32TcpConnection(const Win32TcpConnection&) = delete;
  Win32TcpConnection& operator=(const Win32TcpConnection&) = delete;

  // `host` is a numeric address (IPv4 or IPv6); a name is not looked up here but fails: the
  // link looks names up through Win32Resolver.
  bool Connect(const std::string& host, int32_t port, int timeout_ms) override;
  bool WriteAll(std::span<const uint8_t> data) override;
  ReadResult ReadExactly(uint8_t* buffer, std::size_t size, int timeout_ms, int total_timeout_ms = -1) override;
  // Without waiting: bytes wait to be read, or the peer has closed (the next read tells which).
  bool HasIncoming() override;
  bool Connected() const override { return socket_ != kNoSocket; }
  void Disconnect() override;

 private:
  static constexpr uintptr_t kNoSocket = ~uintptr_t{0};  // INVALID_SOCKET
  uintptr_t socket_ = kNoSocket;
  int write_timeout_ms_;
  bool started_ = false;  // WSAStartup succeeded
};

// Name lookups through Winsock's getaddrinfo, every address it returns, in its order, as
// numeric text.
class Win32Resolver final : public Resolver {
 public:
  Win32Resolver();
  ~Win32Resolver() override;
  Win32Resolver(const Win32Resolver&) = delete;
  Win32Resolver& operator=(const Win32Resolver&) = delete;

  std::optional<std::string> NumericAddress(const std::string& host) const override;
  Answer Lookup(const std::string& host) override;

 private:
  bool started_ = false;  // WSAStartup succeeded
};

}  // namespace drv
