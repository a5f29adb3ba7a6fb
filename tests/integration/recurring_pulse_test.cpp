// Recurring pulses against a real listener and the built qiv: a series fires on
// its own seconds, a series missed while no listener ran fires once and keeps its
// schedule, and the command line lists and ends a series.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pulses/pulses.h"
#include "qiv_fixture.h"

namespace qiv::testing {
namespace {

using RecurringPulseTest = QivCliTest;

/// The target-time texts of the alarm events for `message`, in printed order.
std::vector<std::string> alarm_targets(const std::string& stdout_text, const std::string& message) {
    std::vector<std::string> targets;
    const std::regex event("<EVENT type=\"alarm\" target-time=\"([^\"]+)\"[^>]*>" + message + "</EVENT>");
    for (const auto& line : lines_with(stdout_text, "<EVENT type=\"alarm\"")) {
        std::smatch match;
        if (std::regex_match(line, match, event)) targets.push_back(match[1]);
    }
    return targets;
}

TEST_F(RecurringPulseTest, ASeriesFiresOnItsSecondsUntilItsCountIsUsedUp) {
    ChildProcess& listener = start_listener("sol");
    // Two seconds apart keeps the test short; the command line's shortest period is
    // a minute, which the listener treats no differently.
    const std::int64_t first = wall_clock_secs() + 2;
    ASSERT_TRUE(schedule_pulse("sol", first, "tick", PulseRepeat{2, std::nullopt, 2}).has_value());

    ASSERT_TRUE(wait_until([&] { return alarm_targets(listener.stdout_text(), "tick").size() >= 2; }, 20s))
        << listener.stdout_text() << listener.stderr_text();
    EXPECT_EQ(alarm_targets(listener.stdout_text(), "tick"),
              (std::vector<std::string>{pulse_time_text(first), pulse_time_text(first + 2)}));
    // The count is used up: the series has left the file, so no third one comes.
    EXPECT_TRUE(wait_until([&] { return load_pulse_file(pulse_file("sol")).entries.empty(); }, 5s))
        << slurp(pulse_file("sol"));
}

TEST_F(RecurringPulseTest, ASeriesMissedWhileNoListenerRanFiresOnceAndKeepsItsSchedule) {
    const std::int64_t first = wall_clock_secs() - 605;  // ten missed minutes
    ASSERT_TRUE(schedule_pulse("luna", first, "stand-up", PulseRepeat{60}).has_value());
    const std::int64_t started = wall_clock_secs();
    ChildProcess& listener = start_listener("luna");
    ASSERT_TRUE(listener.wait_for_stdout(">stand-up</EVENT>", kEndTimeout)) << listener.stderr_text();

    auto left = load_pulse_file(pulse_file("luna")).entries;
    ASSERT_EQ(left.size(), 1u) << slurp(pulse_file("luna"));
    EXPECT_EQ((left[0].epoch - first) % 60, 0) << left[0].epoch;
    EXPECT_GT(left[0].epoch, started);
    EXPECT_LE(left[0].epoch, wall_clock_secs() + 60);
    EXPECT_EQ(left[0].repeat, (PulseRepeat{60}));
    EXPECT_EQ(alarm_targets(listener.stdout_text(), "stand-up"), (std::vector<std::string>{pulse_time_text(first)}));
}

TEST_F(RecurringPulseTest, TheCommandLineSchedulesListsAndEndsASeries) {
    RunResult scheduled = run({"alarm", "kim", "--every", "15m", "--count", "3", "check CI"});
    ASSERT_EQ(scheduled.exit_code, 0) << scheduled.err;
    EXPECT_TRUE(std::regex_match(scheduled.out, std::regex(R"(Pulse scheduled for kim at \S+ \(in (15 min|14 min 59 s)\), )"
                                                           R"(then every 15m, 3 times in all\.\n)")))
        << scheduled.out;
    RunResult daily = run({"alarm", "kim", "--every", "1d", "--at", "2030-01-01T09:00Z", "--until",
                           "2030-01-05T09:00Z", "-q", "stand-up"});
    ASSERT_EQ(daily.exit_code, 0) << daily.err;

    RunResult list = run({"alarm", "kim", "--list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    auto rows = lines_with(list.out, "");
    ASSERT_EQ(rows.size(), 2u) << list.out;
    EXPECT_TRUE(rows[0].ends_with("  (every 15m, 3 left)  check CI")) << rows[0];
    EXPECT_TRUE(rows[1].ends_with("  (every 1d until " + pulse_time_text(1893834000) + ", 5 left)  stand-up"))
        << rows[1];

    RunResult cancel = run({"alarm", "kim", "--cancel", "1"});
    ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
    EXPECT_TRUE(cancel.out.ends_with("(every 15m, 3 left); the series ends.\n")) << cancel.out;
    EXPECT_EQ(load_pulse_file(pulse_file("kim")).entries,
              (std::vector<PulseEntry>{{1893488400, "stand-up", PulseRepeat{86400, 1893834000}}}));
}

}  // namespace
}  // namespace qiv::testing
