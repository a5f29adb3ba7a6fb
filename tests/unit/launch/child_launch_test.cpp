/*
 * Checks the command line and environment block built for a Windows child, without starting one.
 * The first test sends arguments through build_command_line and back through
 * parse_windows_command_line, so it proves that they survive but not how they are written. The
 * second pins the exact quoting, and the third the layout of the environment block.
 */
#include "launch/child_launch.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "test_support.h"
#include "windows_command_line.h"

namespace qiv {
namespace {

TEST(SpawnCommandLineTest, EveryArgumentReachesTheChildUnchanged) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"no arguments", {}},
        {"plain", {"poll", "agent-1", "listen", "--psyche"}},
        {"spaces and tabs", {"with space", "tab\there", " lead and trail "}},
        {"embedded quotes", {"say \"hi\"", "\"", "\"\"", "a\"b\"c"}},
        {"trailing backslashes", {"dir\\", "dir\\\\", "\\", "\\\\\\"}},
        {"backslashes before a quote", {"a\\\"b", "a\\\\\"b", "\\\"", "\\\\\"\\\\"}},
        {"backslashes elsewhere stay literal", {"C:\\Program Files\\qiv", "\\\\server\\share"}},
        {"empty arguments", {"", "x", "", ""}},
        {"non-ASCII", {"ünïcode ✓", "\xF0\x9F\x98\x80"}},
    };
    const auto exe = path_from_utf8("/opt/plug ins/qiv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = build_command_line(exe, c.args);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), u'\0');
        EXPECT_EQ(line.find(u'\0'), line.size() - 1) << "only the terminator may be a 0 code unit";

        // The program name comes back without its quotes and with its blank kept, as the parser
        // reads it up to the next quote.
        std::vector<std::u16string> want{u"/opt/plug ins/qiv"};
        for (const auto& arg : c.args) want.push_back(utf8_to_utf16(arg));
        EXPECT_EQ(parse_windows_command_line(line), want);
    }
}

TEST(SpawnCommandLineTest, QuotesEveryTokenAndEscapesOnlyWhereNeeded) {
    const auto exe = path_from_utf8("C:/tools/qiv.exe");
    auto terminated = [](std::u16string_view text) { return std::u16string(text) + u'\0'; };
    EXPECT_EQ(build_command_line(exe, {}), terminated(u"\"C:/tools/qiv.exe\""));
    // In the last argument two backslashes stand before a quote: they are doubled and one more
    // escapes the quote, five in all, while a\b keeps its single one.
    EXPECT_EQ(build_command_line(exe, {"poll", "", "a\\b", "q\"x", "end\\", "r\\\\\"s"}),
              terminated(uR"("C:/tools/qiv.exe" "poll" "" "a\b" "q\"x" "end\\" "r\\\\\"s")"));
}

TEST(SpawnEnvironmentBlockTest, PairsInGivenOrderThenOneMoreZero) {
    EXPECT_EQ(build_environment_block({}), std::nullopt);

    // Zed stays ahead of A, which shows that nothing is sorted, and a value may itself contain an
    // equals sign or be empty.
    auto block = build_environment_block({{"Zed", "1"}, {"A", "x=y"}, {"EMPTY", ""}, {"P", "\xF0\x9F\x98\x80"}});
    const char16_t want[] = u"Zed=1\0A=x=y\0EMPTY=\0P=\U0001F600\0";
    // sizeof includes the literal's own terminator, which is the block's final 0.
    EXPECT_EQ(block, std::u16string(want, sizeof(want) / sizeof(char16_t)));
}

}  // namespace
}  // namespace qiv
