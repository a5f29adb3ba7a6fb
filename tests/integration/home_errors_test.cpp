// A home that cannot hold perches (a file where the directory should be): every
// command fails with one "qiv:" line that names the setting which chose the
// path, and status does not pass it off as a home without perches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "qiv_fixture.h"

namespace qiv::testing {
namespace {

using HomeErrorsTest = QivCliTest;

const std::vector<std::vector<std::string>>& every_command() {
    static const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"status", "--json"},
        {"status", "lead"},
        {"peek", "lead"},
        {"send", "lead", "hi"},
        {"send", "--to", "lead", "--to", "ink", "hi"},
        {"alarm", "lead", "--in", "10m", "x"},
        {"alarm", "lead", "--list"},
        {"alarm", "lead", "--cancel", "1"},
        {"stop", "lead"},
        {"forget", "lead"},
        {"poll", "lead", "listen", "--wake-timeout-secs", "5"},
    };
    return commands;
}

void expect_named_failure(const RunResult& result, const std::string& setting) {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.find("No perches"), std::string::npos) << result.out;
    ASSERT_FALSE(result.err.empty());
    for (const auto& line : lines_with(result.err, "")) {
        EXPECT_TRUE(line.starts_with("qiv: ")) << result.err;
    }
    EXPECT_NE(result.err.find(setting), std::string::npos) << result.err;
}

TEST_F(HomeErrorsTest, AHomeThatIsAFileFailsEveryCommandNamingYrnHome) {
    spit(root() / "a-file", "not a directory");
    for (const auto& args : every_command()) {
        SCOPED_TRACE(args.front() + " " + args.back());
        RunResult result = run(args, {{"YRN_HOME", path_text(root() / "a-file")}});
        expect_named_failure(result, "the home is set by YRN_HOME=" + path_text(root() / "a-file"));
    }
    EXPECT_EQ(slurp(root() / "a-file"), "not a directory");
}

TEST_F(HomeErrorsTest, AQiveryThatIsAFileUnderTheDefaultHomeNamesTheDefault) {
    // The default home under LOCALAPPDATA (honoured first on every system).
    spit(root() / "local" / "yrn" / "qivery", "not a directory");
    for (const auto& args : every_command()) {
        SCOPED_TRACE(args.front() + " " + args.back());
        RunResult result = run(args, {{"YRN_HOME", std::nullopt}, {"LOCALAPPDATA", path_text(root() / "local")}});
        expect_named_failure(result, "the home is the default, $LOCALAPPDATA/yrn; YRN_HOME sets another");
    }
}

}  // namespace
}  // namespace qiv::testing
