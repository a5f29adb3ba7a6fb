/*
 * Checks how times and durations are read from text and written back: labels for UTC offsets, due
 * times turned into epoch seconds, and second counts shown as words or in a compact form that can
 * be read again. The tests are mostly tables, and each row's input goes into a scoped trace so
 * that a failure names its row. Due times are read against the fixed instant kNow and an offset
 * function handed in by the test, so the expected values need neither the machine's clock nor its
 * zone. Refusals come back as error text, which is compared as well.
 */
#include "base/time_text.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <charconv>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// The offset has to match to the second: -28799 and -25201 fall back to PT, and so does 28800,
// which has the right size but the wrong sign.
TEST(Timestamp, ZoneLabelsNamePacificOffsetsOnly) {
    struct Case {
        int offset;
        std::string_view want;
    };
    const Case cases[] = {{-28800, "PST"}, {-25200, "PDT"}, {0, "PT"},      {3600, "PT"},
                          {-28799, "PT"},  {-25201, "PT"},  {-18000, "PT"}, {28800, "PT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(zone_label(c.offset), c.want);
    }
}

// 2026-12-15T10:00:00Z, 11:00 on the clocks of a zone one hour east of UTC.
constexpr std::int64_t kNow = 1797328800;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

TEST(DueTime, ReadsEpochsDateTimesAndClockTimes) {
    const UtcOffsetAt one_hour_east = [](std::int64_t) { return 3600; };
    struct Case {
        std::string_view text;
        std::int64_t want;
    };
    // The recurring 1797345000 is 14:30Z, four and a half hours after kNow. An offset in the text
    // is subtracted, so 14:30+01:00 is 13:30Z and 14:30-02 is 16:30Z. A clock time must lie
    // strictly ahead: 11:00 is exactly now on the local clock and therefore means tomorrow.
    const Case cases[] = {
        {"1797345000", 1797345000},
        {"-5", -5},
        {"0", 0},
        {"2026-12-15T14:30Z", 1797345000},
        {"2026-12-15t14:30:05z", 1797345005},
        {"2026-12-15T14:30+01:00", 1797345000 - kHour},
        {"2026-12-15T14:30+0100", 1797345000 - kHour},
        {"2026-12-15T14:30-02", 1797345000 + 2 * kHour},
        {"2024-02-29T00:00Z", 1709164800},
        // Without an offset: the local clock.
        {"2026-12-15T14:30", 1797345000 - kHour},
        {"2026-12-15 14:30:05", 1797345005 - kHour},
        // A clock time: today while it is still ahead, else tomorrow.
        {"14:30", 1797345000 - kHour},
        {"11:00:01", kNow + 1},
        {"11:00", kNow + kDay},
        {"9:00", kNow - 2 * kHour + kDay},
        {"00:00", kNow + 13 * kHour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto due = parse_due_time(c.text, kNow, one_hour_east);
        ASSERT_TRUE(due) << due.error();
        EXPECT_EQ(*due, c.want);
    }
}

TEST(DueTime, TomorrowFollowsTheCalendarAcrossAClockChange) {
    // The clocks go from one to two hours east of UTC at 2026-03-29T01:00Z.
    constexpr std::int64_t kChange = 1774746000;
    const UtcOffsetAt spring = [](std::int64_t epoch) { return epoch < kChange ? 3600 : 7200; };
    const std::int64_t noon_before = kChange - 13 * kHour;  // 2026-03-28T12:00Z, 13:00 local
    // Only 23 hours lie between the two nine o'clocks. Adding 86400 seconds to today's 09:00
    // (08:00Z) would land on 10:00 of the new clock, an hour late.
    auto due = parse_due_time("09:00", noon_before, spring);
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(*due, kChange + 6 * kHour);  // 09:00 at two hours east is 07:00Z
    // A date without an offset takes the one in force on that date, not the one at noon_before:
    // 12:00 is 10:00Z, nine hours after the change.
    auto summer = parse_due_time("2026-03-29T12:00", noon_before, spring);
    ASSERT_TRUE(summer) << summer.error();
    EXPECT_EQ(*summer, kChange + 9 * kHour);
}

TEST(DueTime, RefusesWhatIsNotATime) {
    const UtcOffsetAt utc = [](std::int64_t) { return 0; };
    // Several rows sit right beside accepted forms: a one-digit hour passes alone (9:00) but not
    // after a date (T1:30), blanks around the text are not trimmed, and a date needs a clock time.
    // The last row has twenty digits, more than a signed 64-bit count can hold.
    const std::string_view bad[] = {"",           "x",          "14h",        "14:3",        " 14:30",
                                    "14:30 ",     "25:00",      "14:60",      "14:30:60",    "1e9",
                                    "+5",         "2026-12-15", "2026-02-30T10:00",          "2026-13-01T10:00",
                                    "2026-12-15T14:30+24:00",   "2026-12-15T14:30Zjunk",     "2026-12-15T1:30",
                                    "99999999999999999999"};
    for (std::string_view text : bad) {
        SCOPED_TRACE(text);
        auto due = parse_due_time(text, kNow, utc);
        ASSERT_FALSE(due) << *due;
        EXPECT_TRUE(due.error().starts_with("'" + std::string(text) + "'")) << due.error();
        EXPECT_EQ(due.error().find('\n'), std::string::npos);
    }
}

TEST(DueTime, RefusesACountOfSecondsThatLooksLikeMilliseconds) {
    const UtcOffsetAt utc = [](std::int64_t) { return 0; };
    struct Case {
        std::string_view text;
        std::string refusal;  // empty: taken as seconds
    };
    // The limit applies to the size of the number, whatever its sign, and starts at 100000000000.
    // The count proposed in the refusal is the input divided by 1000.
    const Case cases[] = {
        {"99999999999", ""},  // the year 5138, in seconds: odd, but seconds
        {"-99999999999", ""},
        {"100000000000", "100000000000 looks like milliseconds since the epoch; give seconds (100000000)"},
        {"1797519526000", "1797519526000 looks like milliseconds since the epoch; give seconds (1797519526)"},
        {"-100000000000", "-100000000000 looks like milliseconds since the epoch; give seconds (-100000000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto due = parse_due_time(c.text, kNow, utc);
        // An accepted value is mapped to the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(due ? std::string() : due.error(), c.refusal);
        std::int64_t epoch = 0;
        std::from_chars(c.text.data(), c.text.data() + c.text.size(), epoch);
        // The same number, passed as an integer, must be refused in the same words as through
        // parse_due_time.
        EXPECT_EQ(millisecond_epoch_refusal(epoch).value_or(""), c.refusal);
    }
}

TEST(DueTime, DurationsUseAtMostTwoUnits) {
    struct Case {
        std::int64_t secs;
        std::string_view want;
    };
    // The sign is dropped and what lies below the second unit is cut, not rounded: INT64_MIN is 15
    // h 30 min 8 s past its whole days, yet shows 15 h. It is also the one value whose plain
    // negation overflows.
    const Case cases[] = {{0, "0 s"},          {59, "59 s"},        {60, "1 min"},          {605, "10 min 5 s"},
                          {3600, "1 h"},       {7500, "2 h 5 min"}, {273600, "3 d 4 h"}, {-5, "5 s"},
                          {INT64_MIN, "106751991167300 d 15 h"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(duration_text(c.secs), c.want);
    }
}

TEST(Duration, ReadsSecondsAndUnitsLargestFirst) {
    struct Case {
        std::string_view text;
        std::int64_t secs;
        std::string_view form;  // duration_form of the value
    };
    // Units add up: 2d3h4m5s is 172800 + 10800 + 240 + 5. The written form is normalised, so 120m
    // comes back as 2h, and it skips zero units, as in 1d5s, except that zero itself is 0s.
    const Case cases[] = {{"0", 0, "0s"},          {"90", 90, "1m30s"},    {"90s", 90, "1m30s"},
                          {"15m", 900, "15m"},     {"1h30m", 5400, "1h30m"}, {"1d", 86400, "1d"},
                          {"2d3h4m5s", 183845, "2d3h4m5s"}, {"1d5s", 86405, "1d5s"}, {"120m", 7200, "2h"},
                          {"9223372036854775807", INT64_MAX, "106751991167300d15h30m7s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto secs = parse_duration(c.text);
        ASSERT_TRUE(secs.has_value()) << secs.error();
        EXPECT_EQ(*secs, c.secs);
        EXPECT_EQ(duration_form(*secs), c.form);
        EXPECT_EQ(parse_duration(duration_form(*secs)), *secs);
    }
}

TEST(Duration, RefusesWhatIsNotADuration) {
    // A bare number counts as seconds only when it is the whole text, so 1h30 fails. Units must
    // fall in size without repeating, which rules out 30m1h and 1h1h.
    for (std::string_view text : {"", "m", "-5", "1.5h", "15 m", "15M", "1h30", "30m1h", "1h1h", "1w", "1d 2h",
                                  "+5", "5ss"}) {
        SCOPED_TRACE(text);
        auto secs = parse_duration(text);
        ASSERT_FALSE(secs.has_value()) << *secs;
        EXPECT_EQ(secs.error(), "'" + std::string(text) +
                                    "' is not a duration: give seconds (90) or numbers with the units d, h, m, s, "
                                    "largest first (90s, 15m, 1h30m, 1d)");
    }
    // Three ways past INT64_MAX: a plain number one too large, a day count whose product is too
    // large, and a sum. In the last, the days fit and leave room for 55807 seconds, but 16h needs
    // 57600.
    for (std::string_view text : {"9223372036854775808", "106751991167301d", "106751991167300d16h"}) {
        SCOPED_TRACE(text);
        auto secs = parse_duration(text);
        ASSERT_FALSE(secs.has_value()) << *secs;
        EXPECT_EQ(secs.error(), "'" + std::string(text) + "' is too long a time");
    }
}

}  // namespace
}  // namespace qiv
