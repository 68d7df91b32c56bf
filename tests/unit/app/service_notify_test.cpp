/*
 * Checks three pieces of the service-manager notification. ServiceNotifyPlan turns each Tick's
 * status text into messages: "STATUS=" when the text changes, and "WATCHDOG=1" at half the
 * watchdog period while its liveness check passes. ServiceStatusText builds the status line from
 * link states and a backlog text. NotifyOutbox sends through a Sender and decides what is held for
 * Retry and what is dropped when a send fails. Time moves only when a FakeClock is advanced by
 * hand.
 */
#include "app/service_notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace drv {
namespace {

using Messages = std::vector<std::string>;

TEST(ServiceNotifyPlan, StatusOnlyWhenItChanges) {
  test::FakeClock clock;
  // A zero watchdog period and no liveness check give no pings at all, only status changes.
  ServiceNotifyPlan plan(clock, 0, {});
  EXPECT_EQ(plan.Tick("a"), Messages{"STATUS=a"});
  EXPECT_EQ(plan.Tick("a"), Messages{});
  EXPECT_EQ(plan.Tick("b"), Messages{"STATUS=b"});
  EXPECT_EQ(plan.PingIntervalMs(), 0u);
}

TEST(ServiceNotifyPlan, PingsEveryHalfWatchdogPeriod) {
  test::FakeClock clock;
  // The period is given in microseconds: 10'000'000 µs is 10 s, so pings are due every 5000 ms.
  ServiceNotifyPlan plan(clock, 10'000'000, [] { return true; });
  EXPECT_EQ(plan.PingIntervalMs(), 5000u);
  // The first tick sends both the new status and a ping; no ping follows until the full 5000 ms
  // have passed, since 4999 ms is not enough.
  EXPECT_EQ(plan.Tick("s"), (Messages{"STATUS=s", "WATCHDOG=1"}));
  clock.Advance(4999);
  EXPECT_EQ(plan.Tick("s"), Messages{});
  clock.Advance(1);
  EXPECT_EQ(plan.Tick("s"), Messages{"WATCHDOG=1"});
  // A main loop that stalled for a long time pings once when it runs again, not a burst.
  clock.Advance(60000);
  // Missed pings are not made up: one ping after the stall, and an immediate second tick sends
  // nothing.
  EXPECT_EQ(plan.Tick("s"), Messages{"WATCHDOG=1"});
  EXPECT_EQ(plan.Tick("s"), Messages{});
}

TEST(ServiceNotifyPlan, NoPingWhileTheLinkThreadIsStuck) {
  test::FakeClock clock;
  bool alive = true;
  // A 2 s period gives a 1000 ms interval. While the check fails, no ping goes however overdue it
  // is and link_stalled stays true; once it passes, the overdue ping goes on the next tick.
  ServiceNotifyPlan plan(clock, 2'000'000, [&] { return alive; });
  EXPECT_EQ(plan.Tick("s"), (Messages{"STATUS=s", "WATCHDOG=1"}));
  alive = false;
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1000);
    EXPECT_EQ(plan.Tick("s"), Messages{});
    EXPECT_TRUE(plan.link_stalled());
  }
  alive = true;
  clock.Advance(100);
  EXPECT_EQ(plan.Tick("s"), Messages{"WATCHDOG=1"});
  EXPECT_FALSE(plan.link_stalled());
}

// links holds four flags; a backlog of "" adds no "; " part to the status, as the AllDown row
// shows.
struct StatusCase {
  const char* name;
  LinkStates links;
  const char* backlog;
  const char* text;
};

class StatusText : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, Reads) {
  EXPECT_EQ(ServiceStatusText(GetParam().links, GetParam().backlog), GetParam().text);
}

// The NoServerLink row, with its first flag false, reads differently for the server from AllDown,
// where the first flag is true and the second false.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    testing::Values(
        StatusCase{"AllUp", {true, true, true, true}, "Очередь на отправку пуста",
                   "сервер: связь есть, станция: связь есть, порт: открыт; Очередь на отправку пуста"},
        StatusCase{"AllDown", {true, false, false, false}, "",
                   "сервер: нет связи, станция: нет связи, порт: закрыт"},
        StatusCase{"NoServerLink", {false, false, true, true}, "Очередь: файлов 4 (старейший 0:00:10)",
                   "сервер: отключён, станция: связь есть, порт: открыт; Очередь: файлов 4 (старейший 0:00:10)"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv

namespace drv {
namespace {

// A manager's socket that takes messages only while `open`.
struct FakeSocket {
  // While open is false the sender refuses and records nothing, standing for a socket that cannot
  // take more.
  bool open = true;
  std::vector<std::string> got;
  NotifyOutbox::Sender sender() {
    return [this](const std::string& message) {
      if (open) got.push_back(message);
      return open;
    };
  }
};

// STATUS and WATCHDOG are dropped rather than sent ahead of a READY=1 still waiting, so dropped()
// is 2. READY=1 and STOPPING=1 are kept until a Retry gets them through. Three of the four Retry
// calls found a message pending, the last found none, and retried() counts 3.
TEST(NotifyOutbox, AFullSocketDropsStatusButKeepsReadyAndStoppingUntilTheyGo) {
  FakeSocket socket;
  NotifyOutbox outbox(socket.sender());
  socket.open = false;
  outbox.SendMust("READY=1");
  outbox.SendOrDrop("STATUS=a");  // never ahead of READY=1
  outbox.SendOrDrop("WATCHDOG=1");
  outbox.Retry();
  EXPECT_TRUE(outbox.pending());
  EXPECT_EQ(outbox.dropped(), 2u);
  EXPECT_TRUE(socket.got.empty());

  socket.open = true;
  outbox.Retry();
  EXPECT_FALSE(outbox.pending());
  outbox.SendOrDrop("STATUS=b");
  EXPECT_EQ(socket.got, (Messages{"READY=1", "STATUS=b"}));

  socket.open = false;
  outbox.SendMust("STOPPING=1");
  socket.open = true;
  outbox.Retry();
  outbox.Retry();
  EXPECT_EQ(socket.got, (Messages{"READY=1", "STATUS=b", "STOPPING=1"}));
  EXPECT_EQ(outbox.retried(), 3u);
}

}  // namespace
}  // namespace drv
