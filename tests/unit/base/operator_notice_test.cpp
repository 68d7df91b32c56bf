/*
 * Tests OperatorNotices. Raise prints the first message for a key and counts repeats of the same
 * reason. Clear prints its end text with RepeatSuffix(count) and releases the key, but prints
 * nothing for a key that was never raised.
 */
#include "base/operator_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drv {
namespace {

class OperatorNoticesTest : public testing::Test {
 protected:
  std::vector<std::string> lines_;
  // The sink collects each printed line into lines_ so that tests can compare them in order.
  OperatorNotices notices_{[this](const std::string& text) { lines_.push_back(text); }};
};

TEST_F(OperatorNoticesTest, StartPrintsOnceRepeatsAreCountedEndTellsTheCount) {
  EXPECT_TRUE(notices_.Raise("port", "port busy"));
  EXPECT_FALSE(notices_.Raise("port", "port busy"));
  EXPECT_FALSE(notices_.Raise("port", "port busy"));
  EXPECT_EQ(notices_.Repeats("port"), 2u);
  EXPECT_TRUE(notices_.Clear("port", "port open"));
  EXPECT_FALSE(notices_.Holding("port"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"port busy", "port open" + OperatorNotices::RepeatSuffix(2)}));
}

TEST_F(OperatorNoticesTest, ANewReasonIsPrintedAndAnEndWithoutAStartIsNot) {
  EXPECT_FALSE(notices_.Clear("link", "back"));
  notices_.Raise("link", "refused");
  // A different reason for a key that is already held is printed instead of counted, so the later
  // end line carries no suffix.
  notices_.Raise("link", "timed out");
  notices_.Raise("other", "x");
  notices_.Clear("link", "back");
  EXPECT_TRUE(notices_.Holding("other"));
  EXPECT_EQ(lines_, (std::vector<std::string>{"refused", "timed out", "x", "back"}));
}

}  // namespace
}  // namespace drv
