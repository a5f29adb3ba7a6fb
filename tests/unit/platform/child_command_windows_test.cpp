// The handoff's command line, split by Windows itself: CommandLineToArgvW must
// give back the executable and every argument unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "perch/home.h"
#include "platform/child_command.h"
#include "platform/windows_seams.h"

#include <shellapi.h>

namespace qiv {
namespace {

// Copies the arguments out of the array Windows allocates, so that it can be released before
// returning. A failed split gives an empty vector, which cannot pass for a good result because the
// expected list holds at least the executable.
std::vector<std::u16string> split_by_windows(const std::u16string& line) {
    // Units are copied one for one, as wchar_t is 16 bits wide on Windows.
    std::wstring text(line.begin(), line.end());
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(text.c_str(), &count);
    std::vector<std::u16string> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) {
        std::wstring_view arg(argv[i]);
        out.emplace_back(arg.begin(), arg.end());
    }
    ::LocalFree(argv);
    return out;
}

// Expected values are the original arguments, not quoted text, so the test holds for any quoting
// that Windows undoes correctly. The longest run has four backslashes before a quote, which takes
// nine in the command line: eight for the four and one for the quote.
TEST(WindowsCommandLine, CommandLineToArgvWGivesEveryArgumentBack) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no arguments", {}},
        {"spaces and tabs", {"with space", "tab\there", " lead and trail "}},
        {"embedded quotes", {"say \"hi\"", "\"", "\"\"", "a\"b\"c"}},
        {"trailing backslashes", {"dir\\", "dir\\\\", "\\", "\\\\\\"}},
        {"runs of backslashes before a quote", {"a\\\"b", "a\\\\\"b", "\\\"", "\\\\\"\\\\", "x\\\\\\\\\"y"}},
        {"backslashes elsewhere stay literal", {"C:\\Program Files\\qiv", "\\\\server\\share\\x"}},
        {"empty arguments", {"", "x", "", ""}},
        {"non-ASCII", {"\xC3\xBCn\xC3\xAF code \xE2\x9C\x93", "\xF0\x9F\x98\x80"}},
    };
    // Spaces in the path would split it into several arguments if it were not quoted.
    const auto exe = path_from_utf8("C:\\Program Files\\plug ins\\qiv.exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> want{u"C:\\Program Files\\plug ins\\qiv.exe"};
        for (const auto& arg : c.args) want.push_back(utf8_to_utf16(arg));
        EXPECT_EQ(split_by_windows(platform::windows_command_line(exe, c.args)), want);
    }
}

}  // namespace
}  // namespace qiv
