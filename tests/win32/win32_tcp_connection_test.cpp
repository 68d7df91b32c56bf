/*
 * LoopbackPeer listens on a system-chosen loopback port and serves one accepted connection on its
 * own thread by running a script. The tests drive Win32TcpConnection against it: an exact read
 * across split sends, a time-out that keeps the connection open and a peer close that ends it.
 * They also cover a refusal reported quickly, bad ports and hosts, and an unconnected object
 * refusing every call.
 */
#include "platform/win32_tcp_connection.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <functional>
#include <thread>

namespace drv {
namespace {

// A one-connection loopback peer: accepts, then runs `script` with the accepted socket.
class LoopbackPeer {
 public:
  // The address is zero-initialised, so bind takes a system-chosen port, which getsockname then
  // reads back; listen comes before the thread starts so accept has a queue to wait on.
  explicit LoopbackPeer(std::function<void(SOCKET)> script) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this, script = std::move(script)] {
      const SOCKET peer = accept(listener_, nullptr, nullptr);
      // INVALID_SOCKET means the listener was closed before any client came, as the destructor
      // does, and the script is then skipped.
      if (peer == INVALID_SOCKET) return;
      script(peer);
      closesocket(peer);
    });
  }
  // Closing the listener first makes a pending accept return, so the join cannot wait forever on a
  // peer nobody connected to.
  ~LoopbackPeer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  int port() const { return port_; }

 private:
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

// A port nobody listens on: bound, then closed again.
int FreePort() {
  LoopbackPeer probe([](SOCKET) {});
  const int port = probe.port();
  Win32TcpConnection wake;
  wake.Connect("127.0.0.1", port, 2500);  // lets the probe's accept return
  return port;
}

TEST(Win32TcpConnectionTest, WritesAndReadsExactly) {
  std::string received;
  LoopbackPeer peer([&](SOCKET s) {
    char buffer[5];
    int got = 0;
    // recv may return fewer bytes than asked, so the peer keeps reading until all five arrive;
    // zero or an error gives up.
    while (got < 5) {
      const int n = recv(s, buffer + got, 5 - got, 0);
      if (n <= 0) return;
      got += n;
    }
    received.assign(buffer, 5);
    // The reply is split into two sends 50 ms apart, so the four-byte read must span two arrivals.
    send(s, "ab", 2, 0);
    Sleep(50);
    send(s, "cd", 2, 0);
  });
  Win32TcpConnection connection;
  // Names are the resolver's: a connect takes addresses only, so it never waits for a name server.
  EXPECT_FALSE(connection.Connect("localhost", peer.port(), 2500));
  ASSERT_TRUE(connection.Connect("127.0.0.1", peer.port(), 2500));
  ASSERT_TRUE(connection.Connected());
  // Bytes for line ends, a zero and high values, all of which must arrive unchanged.
  const uint8_t frame[5] = {0xFF, 0x0A, 0x0D, 0x00, 0xFE};
  ASSERT_TRUE(connection.WriteAll(frame));
  uint8_t reply[4] = {};
  // Polls for up to about two seconds for the first reply bytes.
  for (int i = 0; i < 200 && !connection.HasIncoming(); ++i) Sleep(10);
  EXPECT_TRUE(connection.HasIncoming());
  const auto result = connection.ReadExactly(reply, 4, 2000, 5000);
  EXPECT_EQ(result.status, TcpConnection::ReadStatus::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), "abcd");
  EXPECT_EQ(received, std::string("\xFF\x0A\x0D\x00\xFE", 5));
}

TEST(Win32TcpConnectionTest, SilentPeerTimesOutAndClosedPeerEnds) {
  // Manual-reset and unsignalled, so the peer stays connected until the test sets it.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LoopbackPeer peer([&](SOCKET s) {
    send(s, "x", 1, 0);
    WaitForSingleObject(release, 10000);
  });
  Win32TcpConnection connection;
  ASSERT_TRUE(connection.Connect("127.0.0.1", peer.port(), 2500));
  uint8_t reply[2] = {};
  // One byte of two arrives, so the read times out with that byte counted and the connection still
  // open.
  auto result = connection.ReadExactly(reply, 2, 200);
  EXPECT_EQ(result.status, TcpConnection::ReadStatus::kTimeout);
  EXPECT_EQ(result.bytes, 1u);
  EXPECT_TRUE(connection.Connected());
  // Releasing the peer lets its script return and the socket close, so the next read sees the
  // close and the connection marks itself unconnected.
  SetEvent(release);
  result = connection.ReadExactly(reply, 2, 5000);
  EXPECT_EQ(result.status, TcpConnection::ReadStatus::kClosed);
  EXPECT_FALSE(connection.Connected());
  CloseHandle(release);
}

TEST(Win32TcpConnectionTest, ConnectFailsOnRefusalAndBadAddresses) {
  Win32TcpConnection connection;
  // A port with no listener, so the connect is refused.
  const int port = FreePort();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection.Connect("127.0.0.1", port, 2500));
  EXPECT_FALSE(connection.Connected());
  // A refusal is told at once, not after the time-out (generous bound: the machine is busy).
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2400));
  // Ports outside 1 to 65535 are rejected.
  for (const int bad_port : {0, -1, 65536}) EXPECT_FALSE(connection.Connect("127.0.0.1", bad_port, 500));
  EXPECT_FALSE(connection.Connect("", 12543, 500));
  // A name, not an address, so it fails without a lookup.
  EXPECT_FALSE(connection.Connect("no-such-host.invalid", 12543, 2500));
}

TEST(Win32TcpConnectionTest, NothingWorksWhileUnconnected) {
  Win32TcpConnection connection;
  EXPECT_FALSE(connection.HasIncoming());
  const uint8_t byte = 1;
  EXPECT_FALSE(connection.WriteAll({&byte, 1}));
  uint8_t buffer[1];
  // An unconnected read reports kClosed, and Disconnect with nothing open does no harm.
  EXPECT_EQ(connection.ReadExactly(buffer, 1, 10).status, TcpConnection::ReadStatus::kClosed);
  connection.Disconnect();
}

}  // namespace
}  // namespace drv
