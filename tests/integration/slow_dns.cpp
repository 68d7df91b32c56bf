// A name server for tests that answers slowly: every A query with 127.0.0.1, every other
// query with no records, each `delay_ms` after it came. Listens on UDP 127.0.0.1:53 (run it
// in a network namespace of its own). Usage: slow-dns DELAY_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point due;
  sockaddr_in peer;
  std::vector<uint8_t> answer;
};

// The answer to one query: its header and question, and for an A question one address.
std::vector<uint8_t> AnswerTo(const uint8_t* query, std::size_t size) {
  if (size < 12) return {};
  std::size_t at = 12;
  while (at < size && query[at] != 0) at += query[at] + 1u;  // the question's name
  at += 1;
  if (at + 4 > size) return {};
  const uint16_t type = static_cast<uint16_t>(query[at] << 8 | query[at + 1]);
  at += 4;
  std::vector<uint8_t> answer(query, query + at);
  answer[2] = 0x81;  // a response, recursion desired
  answer[3] = 0x80;  // recursion available, no error
  answer[6] = 0;
  answer[7] = type == 1 ? 1 : 0;  // answer count
  for (int i = 8; i < 12; ++i) answer[i] = 0;
  if (type == 1) {
    const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    answer.insert(answer.end(), record, record + sizeof record);
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("slow-dns: bind 127.0.0.1:53");
    return 1;
  }
  std::fprintf(stderr, "slow-dns: answering after %d ms\n", delay_ms);
  std::deque<Pending> pending;
  for (;;) {
    int wait = -1;
    if (!pending.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) > 0) {
      uint8_t query[512];
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t n = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n > 0) {
        pending.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), peer,
                           AnswerTo(query, static_cast<std::size_t>(n))});
      }
    }
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Pending& next = pending.front();
      if (!next.answer.empty()) {
        sendto(fd, next.answer.data(), next.answer.size(), 0, reinterpret_cast<const sockaddr*>(&next.peer),
               sizeof next.peer);
      }
      pending.pop_front();
    }
  }
}
