// The test harness itself: a script whose user-interface thread never comes back fails the
// test process within its time instead of hanging it.
#include "tests/ui/ui_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

TEST(UiHarness, ABlockedUserInterfaceThreadFailsInsteadOfHanging)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UiScript script(20, 100);
            script.When(
                "a condition that never holds", [] { return false; }, [] {});
            // The user-interface thread blocks, so the script is never polled again.
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "blocked.*a condition that never holds");
}

} // namespace
