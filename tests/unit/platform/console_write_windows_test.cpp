// The console's wide-character write path, as far as Wine can show it: a file or
// pipe gets the exact bytes (the caller writes them), and a console screen buffer
// receives the characters themselves. What Wine cannot show is how a real console
// with a legacy code page renders them; that takes a Windows machine.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/platform.h"
#include "test_support.h"

namespace qiv::platform {
namespace {

/// Swaps one standard handle for the test's length.
class StdHandleSwap {
public:
    StdHandleSwap(DWORD which, HANDLE replacement) : which_(which), saved_(GetStdHandle(which)) {
        SetStdHandle(which_, replacement);
    }
    ~StdHandleSwap() { SetStdHandle(which_, saved_); }

private:
    DWORD which_;
    HANDLE saved_;
};

TEST(ConsoleWriteWindows, FileIsLeftToTheByteWriter) {
    auto dir = qiv::testing::make_temp_dir("console-file");
    auto path = dir / "out.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        StdHandleSwap swap(STD_ERROR_HANDLE, file);
        EXPECT_FALSE(write_console_text(StdStream::err, "\xe2\x9c\x93 kept as bytes\n"));
    }
    CloseHandle(file);
    EXPECT_EQ(qiv::testing::slurp(path), "");
    qiv::testing::remove_tree(dir);
}

TEST(ConsoleWriteWindows, ConsoleGetsTheCharactersThemselves) {
    // A screen buffer of our own, so that nothing shows on whatever console runs
    // the tests; Wine without a console of its own cannot make one.
    HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE) {
        if (!AllocConsole()) GTEST_SKIP() << "no console available here (Wine without one)";
        buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (buffer == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console screen buffer available here";
    }
    {
        StdHandleSwap swap(STD_OUTPUT_HANDLE, buffer);
        // Mark, accented letter, a character outside the BMP (two UTF-16 units).
        EXPECT_TRUE(write_console_text(StdStream::out, "\xe2\x9c\x93 \xc3\xa9t\xc3\xa9 \xf0\x9f\x90\xa6"));
    }
    wchar_t cells[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(buffer, cells, 8, COORD{0, 0}, &read));
    CloseHandle(buffer);
    std::wstring text(cells, read);
    EXPECT_EQ(text.substr(0, 6), std::wstring(L"\u2713 \u00e9t\u00e9"));
}

}  // namespace
}  // namespace qiv::platform
