// What a new user meets first: settings that cannot be meant are refused with a
// clear line, and the output honours the usual conventions.
#include <string>

#include <gtest/gtest.h>

#include "qiv_fixture.h"

namespace qiv::testing {
namespace {

using FirstHourTest = QivCliTest;

// A listener and a sender started in different directories would each make
// their own home under a relative YRN_HOME, and the message would never arrive.
TEST_F(FirstHourTest, RelativeHomeIsRefusedByEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"send", "alice", "hi"}, {"alarm", "alice", "--in", "5", "x"}, {"stop", "alice"}, {"poll", "alice", "listen"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        RunResult result = run(args, {{"YRN_HOME", "relhome"}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.starts_with("YRN_HOME must be an absolute path: 'relhome'")) << result.err;
        EXPECT_EQ(lines_with(result.err, "").size(), 1u) << result.err;
    }
    EXPECT_FALSE(fs::exists(work_dir() / "relhome"));
}

TEST_F(FirstHourTest, NoColorDropsTheEscapesFromStatusLines) {
    ChildProcess& listener = start_listener("kim", {}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    spit(perch_dir("kim") / ".stop", "");
    ASSERT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_EQ(listener.stderr_text(), "\u2713 READY:kim (yrn v1.11.19)\n\u2716 TERMINATED:kim\n");
}

}  // namespace
}  // namespace qiv::testing
