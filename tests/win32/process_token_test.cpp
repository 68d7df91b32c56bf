/*
 * Checks ProcessTokenAlive against tokens led by this process's id, by an id no process has and by
 * zero, and against an empty string and text with no number.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/win32_host.h"

namespace drv {
namespace {

TEST(ProcessTokenTest, TellsWhetherTheTokensProcessRuns) {
  struct Case {
    std::string token;
    bool alive;
  };
  const Case cases[] = {
      {std::to_string(GetCurrentProcessId()) + "-0badf00d", true},
      {"4294967292-0badf00d", false},  // no such process id
      {"0-0badf00d", false},
      {"", false},
      {"abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessTokenAlive(c.token), c.alive) << '"' << c.token << '"';
}

}  // namespace
}  // namespace drv
