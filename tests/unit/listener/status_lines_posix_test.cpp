// Status lines on a real terminal: stderr is pointed at a pseudo-terminal while
// the printers run, and what the terminal received is read back.
#include "listener/status_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qiv {
namespace {

/// A pseudo-terminal whose far end stands in for stderr while it lives.
class StderrOnTerminal {
public:
    StderrOnTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name == nullptr) return;
        terminal_ = ::open(name, O_RDWR | O_NOCTTY);
        if (terminal_ < 0) return;
        // The bytes as written: no line-feed translation on the way back.
        termios modes{};
        if (::tcgetattr(terminal_, &modes) == 0) {
            ::cfmakeraw(&modes);
            ::tcsetattr(terminal_, TCSANOW, &modes);
        }
        saved_ = ::dup(STDERR_FILENO);
        if (saved_ >= 0 && ::dup2(terminal_, STDERR_FILENO) == STDERR_FILENO) ready_ = true;
    }
    ~StderrOnTerminal() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (terminal_ >= 0) ::close(terminal_);
        if (master_ >= 0) ::close(master_);
    }
    StderrOnTerminal(const StderrOnTerminal&) = delete;
    StderrOnTerminal& operator=(const StderrOnTerminal&) = delete;

    bool ready() const { return ready_; }

    /// Everything the terminal has received so far.
    std::string received() {
        std::string text;
        pollfd waiting{master_, POLLIN, 0};
        while (::poll(&waiting, 1, 200) > 0 && (waiting.revents & POLLIN) != 0) {
            char buffer[512];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    int master_ = -1;
    int terminal_ = -1;
    int saved_ = -1;
    bool ready_ = false;
};

TEST(StatusLinesOnATerminal, ColouredUnlessNoColorIsSet) {
    const std::string status = "READY:lead (yrn v1.11.19)";
    const std::string warning = "Failed to bind: boom";
    const std::string coloured = status_line(kMarkOk, status) + warning_line(warning);
    const std::string plain = "\xE2\x9C\x93 " + status + "\n\xE2\x9A\xA0 " + warning + "\n";
    struct Case {
        std::optional<std::string> no_color;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, coloured},
        {"", coloured},  // empty counts as unset
        {"1", plain},
        {"0", plain},  // any text at all turns colour off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color.value_or("<unset>"));
        testing::ScopedEnv no_color("NO_COLOR", c.no_color);
        StderrOnTerminal terminal;
        if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal to be had here";
        print_status(kMarkOk, status);
        print_warning(warning);
        EXPECT_EQ(terminal.received(), c.want);
    }
}

}  // namespace
}  // namespace qiv
