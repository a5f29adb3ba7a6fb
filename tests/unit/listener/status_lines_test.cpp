/*
 * Pins the exact bytes of status and warning lines, first as the strings the formatters return,
 * then as the printers write them to stderr. The printer cases vary NO_COLOR and expect either the
 * formatter's coloured output or the same text without escapes.
 */
#include "listener/status_lines.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qiv {
namespace {

TEST(StatusLines, ExactBytes) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Status lines are cyan (36) whichever mark they carry, and warnings are red (31). The colour
    // covers mark and text, and the newline follows the reset.
    const Case cases[] = {
        {status_line(kMarkOk, "READY:lead (yrn v1.11.19)"), "\x1b[36m\xE2\x9C\x93 READY:lead (yrn v1.11.19)\x1b[0m\n"},
        {status_line(kMarkStop, "TERMINATED:lead"), "\x1b[36m\xE2\x9C\x96 TERMINATED:lead\x1b[0m\n"},
        {warning_line("DUPLICATE:lead already has an active listener (pid 42)"),
         "\x1b[31m\xE2\x9A\xA0 DUPLICATE:lead already has an active listener (pid 42)\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(StatusLines, PrintersWriteOneLineToStderr) {
    const std::string status = "DRAIN:lead 2 queued messages (senders: a, b)";
    const std::string warning = "Failed to bind: boom";
    struct Case {
        std::optional<std::string> no_color;
        std::string want;
    };
    // An empty NO_COLOR counts as unset. Plain output drops only the escapes; the marks stay.
    const Case cases[] = {
        {std::nullopt, status_line(kMarkOk, status) + warning_line(warning)},
        {"", status_line(kMarkOk, status) + warning_line(warning)},
        {"1", "\xE2\x9C\x93 " + status + "\n\xE2\x9A\xA0 " + warning + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color.value_or("<unset>"));
        testing::ScopedEnv no_color("NO_COLOR", c.no_color);
        ::testing::internal::CaptureStderr();
        print_status(kMarkOk, status);
        print_warning(warning);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
    }
}

}  // namespace
}  // namespace qiv
