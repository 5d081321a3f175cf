// A suite whose set-up fails, run by CTest through the test main (see CMakeLists.txt): the run
// must end as failed and print no "[  SKIPPED ]" line, which CTest would take for a skip.
#include <gtest/gtest.h>

class FailedSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "set-up failed on purpose"; }
};

TEST_F(FailedSetUp, NeverRuns) {
  ADD_FAILURE() << "a test ran after its suite's set-up failed";
}
