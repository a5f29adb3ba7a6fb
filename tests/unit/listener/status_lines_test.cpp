#include "listener/status_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(StatusLines, ExactBytes) {
    struct Case {
        std::string got;
        std::string want;
    };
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
    ::testing::internal::CaptureStderr();
    print_status(kMarkOk, "DRAIN:lead 2 queued messages (senders: a, b)");
    print_warning("Failed to bind: boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              status_line(kMarkOk, "DRAIN:lead 2 queued messages (senders: a, b)") + warning_line("Failed to bind: boom"));
}

}  // namespace
}  // namespace qiv
