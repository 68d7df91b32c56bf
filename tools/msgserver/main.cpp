// Reference message server: answers the driver's frames one by one and prints every message,
// with optional misbehaviour for tests. One client at a time; a new connection replaces the old.
#include <algorithm>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "message_line.h"
#include "options.h"
#include "responder.h"
#include "wire/frames.h"

namespace drv::msgserver {
namespace {

// The driver's frames are a few dozen bytes; a larger announcement is garbage or an attack
// and must not make the server buffer it.
constexpr int32_t kMaxClientMessage = 1 << 20;
// How long SendAll waits for the socket to become writable again before giving up; every caller
// treats that failure by closing the client.
constexpr int kWriteTimeoutMs = 2000;

// Self-pipe for SIGINT and SIGTERM. The handler writes a byte to end [1], and Run polls end [0]
// and returns once it is readable. Both ends are nonblocking, so a full pipe cannot block the
// handler.
int g_signal_pipe[2] = {-1, -1};

// Does only async-signal-safe work: one write, with errno saved and restored so the interrupted
// code sees its own value. A failed write is ignored, because a full pipe already holds a byte
// that wakes the poll.
void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The same scheme for SIGUSR1, but here every byte counts: each one read is one toggle of
// answering.
int g_mute_pipe[2] = {-1, -1};

void OnMuteSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_mute_pipe[1], &byte, 1);
  errno = saved;
}

// Creates both pipes before any handler is installed, so a handler never writes to fd -1. Returns
// false only when a pipe cannot be made; sigaction results are not checked. SIGUSR1 gets
// SA_RESTART so calls it interrupts resume. Ignoring SIGPIPE means a write to a vanished peer
// returns an error instead of ending the process.
bool InstallSignals() {
  if (pipe2(g_mute_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction mute {};
  mute.sa_handler = OnMuteSignal;
  sigemptyset(&mute.sa_mask);
  mute.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &mute, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

// Flushes after every line, so a test reading stdout through a pipe sees each line at once rather
// than when the buffer fills.
void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Tries each address getaddrinfo returns until one both binds and listens; each failure is
// reported and the next is tried. Returns the listening fd, or -1. AI_NUMERICSERV is used because
// the port is always digits. The backlog is small since only one client is served at a time.
int Listen(const ServerOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (const int rc = getaddrinfo(options.address.c_str(), port.c_str(), &hints, &found); rc != 0) {
    std::fprintf(stderr, "msgserver: cannot resolve %s: %s\n", options.address.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    // Lets a restarted server bind the port while connections from an earlier run are still in
    // TIME_WAIT; the result is not checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      std::fprintf(stderr, "msgserver: cannot listen on %s port %s: %s\n", options.address.c_str(), port.c_str(),
                   std::strerror(errno));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Reads back the bound port, which is needed when "--port 0" lets the kernel choose one; main
// prints it so tests can find it. Returns -1 on failure. Any family other than IPv6 is read as
// IPv4.
int LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Writes the whole buffer to the nonblocking socket. On EAGAIN it waits up to kWriteTimeoutMs for
// POLLOUT, and each wait starts afresh, so a reader that is slow but keeps reading never times
// out. Returns false on a timeout, a poll error, a zero-byte send or any other send error. An
// empty buffer returns true at once.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kWriteTimeoutMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Serves one client at a time. It keeps three ways out for replies: written at once, dripped byte
// by byte (drip_), or held until due (later_). It does not own listen_fd_: main closes that after
// the Server is destroyed.
class Server {
 public:
  Server(const ServerOptions& options, int listen_fd)
      : responder_(options), timing_(options.timing), listen_fd_(listen_fd) {}
  ~Server() { CloseClient(nullptr); }

  // Runs until a signal or --exit-after ends it.
  void Run() {
    while (!stop_) {
      // The slots are in a fixed order: stop signal, mute signal, listener, client. The client
      // slot is polled only when a client exists.
      pollfd fds[4] = {{g_signal_pipe[0], POLLIN, 0}, {g_mute_pipe[0], POLLIN, 0}, {listen_fd_, POLLIN, 0},
                       {client_, POLLIN, 0}};
      const nfds_t count = client_ >= 0 ? 4 : 3;
      // The timeout from PollTimeoutMs wakes the loop for dripping and delayed answers even when
      // no input arrives.
      if (poll(fds, count, PollTimeoutMs()) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "msgserver: poll failed: %s\n", std::strerror(errno));
        return;
      }
      // A stop request ends the loop before any other work of that wake-up is done.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        char byte;
        while (read(g_mute_pipe[0], &byte, 1) == 1) responder_.ToggleMute();
        std::fprintf(stderr, "msgserver: answering %s\n", responder_.Hung() ? "off" : "on");
      }
      // Timed work runs on every wake-up, whatever caused it, and before new frames are read, so
      // answers that are already due keep their place ahead of new ones.
      DripOneByte();
      SendDueAnswers();
      // The client is read before accepting a new one. AcceptClient replaces client_, and
      // fds[3].revents belongs to the old socket.
      if (count == 4 && fds[3].revents != 0) ReadClient();
      if (fds[2].revents != 0) AcceptClient();
    }
  }

 private:
  // One byte of a dripping reply per wake-up; the poll wakes every kDripMs while one is due.
  void DripOneByte() {
    if (drip_.empty() || client_ < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_drip_) return;
    if (!SendAll(client_, {drip_.front()})) {
      drip_.clear();
      return;
    }
    drip_.erase(drip_.begin());
    next_drip_ = now + std::chrono::milliseconds(kDripMs);
  }

  // Returns -1 (block) when nothing is timed, and kDripMs while a drip is pending. With a held
  // answer it waits until the front one is due, rounded up and clamped to 0..60000. Example: drip
  // pending and the front answer due in 120 ms gives min(500, 120) = 120. The front is the
  // earliest because HandleFrames keeps due times in non-decreasing order.
  int PollTimeoutMs() const {
    int timeout = drip_.empty() ? -1 : kDripMs;
    if (!later_.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(later_.front().due -
                                                                      std::chrono::steady_clock::now()).count();
      const int wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    return timeout;
  }

  // Answers held back by --delay-after, and what queued behind them, in order once due.
  void SendDueAnswers() {
    // Sends front entries while they are due and stops at the first one that is not. A close, or a
    // failed write, clears later_ through CloseClient and ends the loop.
    while (client_ >= 0 && !later_.empty() && later_.front().due <= std::chrono::steady_clock::now()) {
      // Copied out, because the erase on the next line would invalidate a reference to the front.
      const Later item = later_.front();
      later_.erase(later_.begin());
      if (!SendAll(client_, item.bytes)) {
        CloseClient("cannot write to the client; closing the connection");
        return;
      }
      replied_ = std::chrono::steady_clock::now();
      if (item.close) CloseClient("closing the connection as asked");
    }
  }

  // The old client is replaced only after accept succeeds, so a failed accept keeps the current
  // connection. CloseClient has already emptied the queues. replied_ and the responder's
  // per-connection count are reset so nothing carries over from the old connection.
  void AcceptClient() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client_ >= 0) CloseClient("a new connection replaces the old one");
    client_ = fd;
    input_.clear();
    replied_.reset();
    responder_.NewConnection();
    std::fprintf(stderr, "msgserver: client connected\n");
  }

  // Does nothing when no client is connected, so it may follow an earlier close. It drops unread
  // input and every unsent drip or held answer. A null reason closes without printing, as the
  // destructor does.
  void CloseClient(const char* why) {
    if (client_ < 0) return;
    if (why != nullptr) std::fprintf(stderr, "msgserver: %s\n", why);
    close(client_);
    client_ = -1;
    input_.clear();
    drip_.clear();
    later_.clear();
  }

  // One recv per wake-up, up to 64 KiB. The arrival time is taken right after recv, so turn times
  // leave out frame handling. EINTR and EAGAIN are empty wake-ups. Zero (the peer shut down) or
  // any other error closes the connection.
  void ReadClient() {
    uint8_t piece[65536];
    const ssize_t n = recv(client_, piece, sizeof piece, 0);
    const auto arrived = std::chrono::steady_clock::now();
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      CloseClient("client closed the connection");
      return;
    }
    input_.insert(input_.end(), piece, piece + n);
    HandleFrames(arrived);
  }

  // The client's share of a request-reply turn: from our reply written to its next frame read.
  // A frame read before that reply went out was sent without waiting for it: no turn.
  void PrintTurn(std::chrono::steady_clock::time_point arrived) {
    // Every frame calls this and then resets replied_. So only the first frame after a written
    // reply gets a turn line, and frames read in the same recv share one arrival time.
    if (!timing_ || !replied_ || arrived < *replied_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrived - *replied_).count();
    PrintLine("turn us=" + std::to_string(us));
  }

  // Handles every complete frame in input_, tracking the offset in `used` and erasing once at the
  // end instead of shifting the buffer for each frame. For each frame it validates, prints the
  // turn and the message, asks the responder for an answer, then sends, queues or drips it. A
  // partial header or body stays for the next recv.
  void HandleFrames(std::chrono::steady_clock::time_point arrived) {
    std::size_t used = 0;
    // client_ is rechecked each time because an answer can close the connection partway through a
    // batch.
    while (client_ >= 0 && input_.size() - used >= kTransportHeaderSize) {
      const std::span<const uint8_t, kTransportHeaderSize> header(input_.data() + used, kTransportHeaderSize);
      const std::optional<int32_t> length = TransportMessageLength(header);
      if (!length) {
        char why[96];
        std::snprintf(why, sizeof why, "bad transport mark 0x%02X from the client; closing the connection", header[0]);
        CloseClient(why);
        return;
      }
      // Checked before frame_size is used, so an absurd announcement closes the connection instead
      // of waiting for bytes that will never be buffered.
      if (*length < 0 || *length > kMaxClientMessage) {
        char why[96];
        std::snprintf(why, sizeof why, "client announced %d message bytes; closing the connection", *length);
        CloseClient(why);
        return;
      }
      const std::size_t frame_size = kTransportHeaderSize + static_cast<std::size_t>(*length);
      if (input_.size() - used < frame_size) break;

      const std::span<const uint8_t> message(input_.data() + used + kTransportHeaderSize,
                                             static_cast<std::size_t>(*length));
      const std::optional<ParsedMessage> parsed = ValidateMessage(message);
      PrintTurn(arrived);
      // With replied_ cleared, a frame left unanswered means the next frame prints no turn, as the
      // usage text promises.
      replied_.reset();
      PrintLine(parsed ? DescribeMessage(*parsed) : DescribeInvalid(message));
      used += frame_size;

      const Answer answer = responder_.OnFrame(parsed);
      // A reply that will not reach the client whole counts as none.
      if (answer.bytes.empty() || answer.drip) PrintLine("unanswered");
      // _exit skips stdio flushing and destructors, so stdout is flushed first to keep the lines
      // already printed. The exit code is 3.
      if (answer.crash) {
        std::fflush(stdout);
        _exit(3);
      }
      // This path is taken when this answer is delayed or anything is already held, so order is
      // kept. Example: frame 1 is due in 1500 ms and frame 2 has no delay. Frame 2's due time is
      // now, but max() moves it to frame 1's due time, so it follows right after. The close flag
      // sits on this answer's last entry, so an extra frame goes out before the close.
      if (answer.delay_ms > 0 || !later_.empty()) {
        // Held back; whatever answers later frames keeps its place behind it.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delay_ms);
        const auto after = later_.empty() ? due : std::max(due, later_.back().due);
        if (!answer.bytes.empty()) later_.push_back({after, answer.bytes, answer.close && answer.extra.empty()});
        if (!answer.extra.empty()) later_.push_back({after, answer.extra, answer.close});
      } else if (answer.drip) {
        // Any earlier drip still pending is replaced. Since next_drip_ is now, the first byte goes
        // out on the next DripOneByte call from Run.
        drip_ = answer.bytes;
        next_drip_ = std::chrono::steady_clock::now();
      } else if (!answer.extra.empty() && !answer.bytes.empty()) {
        // The answer and, in the same write, a frame nobody asked for.
        std::vector<uint8_t> both = answer.bytes;
        both.insert(both.end(), answer.extra.begin(), answer.extra.end());
        if (!SendAll(client_, both)) {
          CloseClient("cannot write to the client; closing the connection");
        } else {
          replied_ = std::chrono::steady_clock::now();
          // The close comes only after both frames are fully written.
          if (answer.close) CloseClient("closing the connection as asked");
        }
      } else if (!answer.bytes.empty() && !SendAll(client_, answer.bytes)) {
        CloseClient("cannot write to the client; closing the connection");
      } else if (answer.close) {
        CloseClient("closing the connection as asked");
      } else if (!answer.bytes.empty()) {
        replied_ = std::chrono::steady_clock::now();
      }
      // Frames still in this batch are left unhandled; Run sees stop_ and returns.
      if (answer.exit) {
        stop_ = true;
        break;
      }
    }
    // Only while connected: CloseClient has already emptied input_, and `used` would then exceed
    // its size.
    if (client_ >= 0) input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  static constexpr int kDripMs = 500;

  // One pending write: when it is due, its bytes, and whether to close the connection right after
  // it.
  struct Later {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
    bool close = false;
  };
  std::vector<Later> later_;

  Responder responder_;
  bool timing_;
  std::optional<std::chrono::steady_clock::time_point> replied_;  // last reply written whole
  // Bytes of the dripping reply not yet sent, front first.
  std::vector<uint8_t> drip_;
  std::chrono::steady_clock::time_point next_drip_;
  int listen_fd_;
  int client_ = -1;
  // Received bytes that do not yet form a whole frame.
  std::vector<uint8_t> input_;
  bool stop_ = false;
};

}  // namespace
}  // namespace drv::msgserver

// Exit codes are 2 for bad arguments, 1 when signals or the listener cannot be set up, and 0
// otherwise. The Server sits in its own scope so its destructor closes the client before the
// listener is closed.
int main(int argc, char** argv) {
  using namespace drv::msgserver;
  std::string error;
  const std::optional<ServerOptions> options = ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "msgserver: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!InstallSignals()) return 1;
  const int listen_fd = Listen(*options);
  if (listen_fd < 0) return 1;
  PrintLine("listening on " + std::to_string(LocalPort(listen_fd)));
  {
    Server server(*options, listen_fd);
    server.Run();
  }
  close(listen_fd);
  return 0;
}
