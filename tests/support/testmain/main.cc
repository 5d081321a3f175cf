// The main of the native test executables: googletest's, plus one rule.
//
// When a suite's SetUpTestSuite fails, googletest marks each of its tests skipped, and CTest,
// which tells a skip by the "[  SKIPPED ]" line, would count a broken suite as skipped and the
// run as green. Such a run ends here as failed, at its first test, before that line.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class failedSuiteSetUp : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      std::printf("\n[  FAILED  ] %s: the set-up of suite %s failed (see above)\n", test.name(),
                  suite->name());
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new failedSuiteSetUp);
  return RUN_ALL_TESTS();
}
