/*
 * Checks the text forms of a time against the instants they stand for: the shape written, the
 * instant read back and the zone label. Tests around the current time bracket it between two clock
 * readings or compare two texts of one instant.
 */
#include "platform/timestamp.h"

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/platform.h"

namespace qiv {
namespace {

TEST(Timestamp, LocalTimestampHasTheFixedShape) {
    std::string stamp = local_timestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))"))) << stamp;
}

TEST(Timestamp, StartedTextsReadBackAsTheInstantTheyName) {
    // Pacific labels fix the offset; any other text is this machine's local time.
    EXPECT_EQ(parse_local_timestamp("2026-12-15 07:30:01 PST"), 1797348601);
    // PDT is UTC-7, so this is 14:30:01 UTC; the PST line above is UTC-8 and gives 15:30:01 UTC.
    EXPECT_EQ(parse_local_timestamp("2026-07-15 07:30:01 PDT"), 1784125801);
    for (std::string_view text : {"", "x", "2026-12-15 07:30:01", "2026-12-15T07:30:01 PT", "2026-13-15 07:30:01 PT",
                                  "yesterday at noon PT"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_local_timestamp(text).has_value());
    }
    // What local_timestamp writes now names now, whatever the zone's label.
    const std::int64_t before = wall_clock_secs();
    // The clock may tick between the calls, so the result is bounded on both sides, not compared
    // for equality.
    auto read = parse_local_timestamp(local_timestamp());
    ASSERT_TRUE(read.has_value());
    EXPECT_GE(*read, before);
    EXPECT_LE(*read, wall_clock_secs());
}

TEST(Timestamp, ZonedTimesCarryTheZonesOwnName) {
    const std::int64_t now = wall_clock_secs();
    auto local = platform::local_time(now);
    ASSERT_TRUE(local.has_value());
    ASSERT_FALSE(local->zone.empty());
    const std::string text = zoned_time_text(now);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .+)"))) << text;
    EXPECT_TRUE(text.ends_with(" " + local->zone)) << text;
    // Characters 16 to 18 are the ":SS" part; what follows, from the space before the zone, must
    // stay.
    EXPECT_EQ(zoned_time_text(now, ShownSeconds::no), text.substr(0, 16) + text.substr(19));

    struct Case {
        int offset;
        std::string_view want;
    };
    // -2700 is 45 minutes west: the sign must survive although the hour part is zero.
    for (const auto& c : {Case{0, "UTC"}, Case{19800, "UTC+05:30"}, Case{-28800, "UTC-08:00"}, Case{-2700, "UTC-00:45"}}) {
        EXPECT_EQ(platform::offset_zone_name(c.offset), c.want);
    }
}

}  // namespace
}  // namespace qiv
