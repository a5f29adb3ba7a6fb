/*
 * Checks the command line and environment block built for starting a child on Windows, using plain
 * UTF-16 strings so that no Windows call is involved. Command lines are tested twice: by splitting
 * them again with a parser from the test code, and against exact text. Environment blocks are
 * compared unit by unit, as the zeros inside them carry the structure.
 */
#include "platform/child_command.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "perch/home.h"
#include "test_support.h"
#include "windows_command_line.h"

namespace qiv::platform {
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
    // The space in the path makes the executable depend on quoting too.
    const auto exe = path_from_utf8("/opt/plug ins/qiv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = windows_command_line(exe, c.args);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), u'\0');
        // A 0 anywhere earlier would end the command line there for its reader and drop the
        // remaining arguments.
        EXPECT_EQ(line.find(u'\0'), line.size() - 1) << "only the terminator may be a 0 code unit";

        std::vector<std::u16string> want{u"/opt/plug ins/qiv"};
        for (const auto& arg : c.args) want.push_back(utf8_to_utf16(arg));
        EXPECT_EQ(parse_windows_command_line(line), want);
    }
}

TEST(SpawnCommandLineTest, QuotesEveryTokenAndEscapesOnlyWhereNeeded) {
    const auto exe = path_from_utf8("C:/tools/qiv.exe");
    auto terminated = [](std::u16string_view text) { return std::u16string(text) + u'\0'; };
    EXPECT_EQ(windows_command_line(exe, {}), terminated(u"\"C:/tools/qiv.exe\""));
    EXPECT_EQ(windows_command_line(exe, {"poll", "", "a\\b", "q\"x", "end\\", "r\\\\\"s"}),
              terminated(uR"("C:/tools/qiv.exe" "poll" "" "a\b" "q\"x" "end\\" "r\\\\\"s")"));
}

TEST(SpawnEnvironmentBlockTest, SortedByNameThenOneMoreZero) {
    // Even with no entries the block has two zeros.
    EXPECT_EQ(windows_environment_block({}, std::nullopt), std::u16string(2, u'\0'));

    // Names sort without regard to case, which puts b between A and EMPTY; by code unit it would
    // come last. The value x=y keeps its own equals sign.
    auto block = windows_environment_block(
        environment_entries({{"Zed", "1"}, {"A", "x=y"}, {"EMPTY", ""}, {"P", "\xF0\x9F\x98\x80"}, {"b", "2"}}),
        std::nullopt);
    const char16_t want[] = u"A=x=y\0b=2\0EMPTY=\0P=\U0001F600\0Zed=1\0";
    // sizeof includes the literal's own terminator, which is the block's final 0.
    EXPECT_EQ(block, std::u16string(want, sizeof(want) / sizeof(char16_t)));
}

TEST(SpawnEnvironmentBlockTest, TheHandedClaimVariableIsOursToSet) {
    // A literal's own terminator is the block's final 0.
    auto block_of = []<std::size_t N>(const char16_t (&text)[N]) { return std::u16string(text, N); };
    struct Case {
        const char* name;
        std::optional<std::u16string> handed;
        std::u16string want;
    };
    // Unsorted on purpose, and with the variable's name in lower case: Windows ignores case in
    // such names, so the stale entry must be recognised in that spelling too.
    const std::vector<std::u16string> inherited = {u"Z=1", u"qiv_handed_claim=stale", u"A=2"};
    const Case cases[] = {
        {"an inherited value is dropped", std::nullopt, block_of(u"A=2\0Z=1\0")},
        {"the handed value takes its sorted place", u"12:34", block_of(u"A=2\0QIV_HANDED_CLAIM=12:34\0Z=1\0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_environment_block(inherited, c.handed), c.want);
    }
}

}  // namespace
}  // namespace qiv::platform
