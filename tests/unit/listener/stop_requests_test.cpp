/*
 * Covers the ways a listener is told to stop: an interrupt flag, a ready file that has gone, and a
 * stop file in the perch directory. The table test binds a real listener for each case, runs one
 * termination check, and compares the exit code, stderr, registration and remaining files. The
 * last test shows that a process accepts the interrupt handler once.
 */
#include "listener/stop_requests.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "listener/status_lines.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "store/registry.h"
#include "test_support.h"
#include "listener/registration.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using testing::spit;

class StopTest : public testing::TempHomeTest {};

TEST_F(StopTest, StopFileIsInThePerchDirectoryOfTheId) {
    auto qivery = ensure_qivery_dir();
    EXPECT_EQ(stop_file_path("lead-w3", qivery), perch_path("lead-w3") / ".stop");
    // A hyphenated id lands below its parent: "lead-w3" goes to lead/nested/lead-w3, while plain
    // "lead" sits directly under the root.
    EXPECT_EQ(stop_file_path("lead-w3", qivery), qivery / "lead" / "nested" / "lead-w3" / ".stop");
    EXPECT_EQ(stop_file_path("lead", qivery), qivery / "lead" / ".stop");

    EXPECT_FALSE(stop_requested("lead", qivery));
    spit(stop_file_path("lead", qivery), "");
    EXPECT_TRUE(stop_requested("lead", qivery));
    clear_stop_file("lead", qivery);
    EXPECT_FALSE(stop_requested("lead", qivery));
    // Clearing a stop file that is already gone must stay quiet.
    EXPECT_NO_THROW(clear_stop_file("lead", qivery));
}

TEST_F(StopTest, TerminationChecksTakeTheFirstRequestThatHolds) {
    struct Case {
        const char* name;
        bool flag;
        bool ready;
        bool stop;
        bool ends;
        bool ready_after;
        bool stop_after;
    };
    // The leftovers show which request was acted on. With both interrupt and stop file set, the
    // ready file goes but the stop file stays, so the check returned before reaching it.
    const Case cases[] = {
        {"nothing requested", false, true, false, false, true, false},
        {"interrupt", true, true, false, true, false, false},
        {"interrupt wins over stop file", true, true, true, true, false, true},
        {"ready file gone removes nothing", false, false, true, true, false, true},
        {"stop file is consumed", false, true, true, true, false, false},
    };
    const auto qivery = ensure_qivery_dir();
    const auto ready = ready_in(flat_perch_dir("lead"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one home, so files left by the previous row are removed before this row's
        // are written.
        remove_file_quietly(ready);
        clear_stop_file("lead", qivery);
        if (c.ready) spit(ready, "");
        if (c.stop) spit(stop_file_path("lead", qivery), "");
        auto bound = bind_listener("lead", 100ms);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        AgentListener listener = std::move(*bound);
        std::atomic<bool> flag{c.flag};

        ::testing::internal::CaptureStderr();
        auto stop = stop_file_path("lead", qivery);
        auto code = check_termination(TerminationContext{"lead", flag, ready, stop, listener});
        auto err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(code, c.ends ? std::optional<int>(0) : std::nullopt);
        EXPECT_EQ(err, c.ends ? status_line(kMarkStop, "TERMINATED:lead") : "");
        EXPECT_EQ(listener.closed(), c.ends);
        // Ending also withdraws the address from the registry; a check that finds no request
        // leaves it there.
        EXPECT_EQ(lookup_address("lead", qivery).has_value(), !c.ends);
        EXPECT_EQ(fs::exists(ready), c.ready_after);
        EXPECT_EQ(stop_requested("lead", qivery), c.stop_after);
        // Close a listener that kept running, so the next case can bind the same id again.
        if (!listener.closed()) close_listener(listener);
    }
}

TEST(InterruptHandler, OnlyOneInstallationPerProcess) {
    // Lives as long as the process: the handler, once installed, keeps pointing at it.
#ifndef _WIN32
    // In a process of its own, where no earlier test holds the handler: the first
    // installation works.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code names the outcome: 5 if the first installation failed, 3 if the second
    // was accepted, 0 if only the first worked.
    EXPECT_EXIT(
        {
            static std::atomic<bool> first{false};
            static std::atomic<bool> second{false};
            if (!install_ctrl_c_handler(first)) std::_Exit(5);
            std::_Exit(install_ctrl_c_handler(second) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#endif
    static std::atomic<bool> flag{false};
    (void)install_ctrl_c_handler(flag);  // an earlier test may already hold the one handler
    // Refused whoever installed first, even though the same flag is passed again.
    EXPECT_FALSE(install_ctrl_c_handler(flag));
}

}  // namespace
}  // namespace qiv
