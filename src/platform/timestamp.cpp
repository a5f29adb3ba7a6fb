/*
 * Turns instants, counted in seconds since the epoch, into local-time text and reads such text
 * back. The writers get their calendar fields from one helper, which falls back to UTC, so they
 * always have something to print. The readers check the shape of the text and leave the arithmetic
 * to parse_due_time, giving it an offset within the text or a function that looks one up.
 */
#include "platform/timestamp.h"

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/time_text.h"
#include "platform/platform.h"

namespace qiv {
namespace {

/// Local calendar fields of `epoch_secs`; UTC when the platform cannot convert.
platform::LocalTime local_or_utc(std::int64_t epoch_secs) {
    if (auto local = platform::local_time(epoch_secs)) return *local;
    using namespace std::chrono;
    // floor rounds towards the past, so instants before 1970 work too: -1 gives the day 1969-12-31
    // and the time 23:59:59, not a negative time of day.
    sys_seconds instant{seconds{epoch_secs}};
    auto day = floor<days>(instant);
    year_month_day date{day};
    hh_mm_ss time{instant - day};
    platform::LocalTime utc;
    utc.year = static_cast<int>(date.year());
    utc.month = static_cast<int>(static_cast<unsigned>(date.month()));
    utc.day = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.hour = static_cast<int>(time.hours().count());
    utc.minute = static_cast<int>(time.minutes().count());
    utc.second = static_cast<int>(time.seconds().count());
    utc.utc_offset_secs = 0;
    return utc;
}

}  // namespace

std::string local_timestamp() {
    platform::LocalTime now = local_or_utc(wall_clock_secs());
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    return std::string(text) + std::string(zone_label(now.utc_offset_secs));
}

std::string zoned_time_text(std::int64_t epoch_secs, ShownSeconds seconds) {
    platform::LocalTime local = local_or_utc(epoch_secs);
    // The platform may know the offset but no abbreviation; the name is then made from the offset.
    if (local.zone.empty()) local.zone = platform::offset_zone_name(local.utc_offset_secs);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day, local.hour,
                  local.minute);
    std::string out = text;
    if (seconds == ShownSeconds::yes) {
        std::snprintf(text, sizeof text, ":%02d", local.second);
        out += text;
    }
    return out + " " + local.zone;
}

std::string iso_local_time(std::int64_t epoch_secs) {
    platform::LocalTime local = local_or_utc(epoch_secs);
    const int offset = local.utc_offset_secs;
    // Sign and size are printed apart, since dividing a negative offset would give negative
    // minutes. -12600 s becomes '-', 12600 / 3600 = 3 and 1800 / 60 = 30, thus "-03:30".
    const int magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
}

std::optional<std::int64_t> parse_local_timestamp(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS LABEL"
    constexpr std::size_t kDateTime = 19;
    // The length test comes first: it makes the fixed positions below exist and guarantees a label
    // of at least one character.
    if (text.size() <= kDateTime + 1 || text[kDateTime] != ' ' || text[4] != '-' || text[10] != ' ') {
        return std::nullopt;
    }
    const std::string_view label = text.substr(kDateTime + 1);
    std::string date_time(text.substr(0, kDateTime));
    // The label becomes a numeric offset, so "2026-12-17 06:09:22 PST" is read as "2026-12-17
    // 06:09:22-08:00". Another label adds nothing, and the time is read in the system's zone.
    if (label == "PST") date_time += "-08:00";
    if (label == "PDT") date_time += "-07:00";
    auto epoch = parse_due_time(date_time, 0);
    if (!epoch) return std::nullopt;
    return *epoch;
}

std::optional<std::int64_t> parse_written_time(std::string_view text) {
    constexpr std::size_t kDateTime = 19;
    // The 'T' at position 10 tells the ISO form from the other. The length test guards that
    // access; shorter text goes on to parse_local_timestamp, which rejects it.
    if (text.size() > kDateTime && text[10] == 'T') {
        // Only with its offset: a bare local time would be read in this process's zone.
        const std::string_view zone = text.substr(kDateTime);
        if (zone != "Z" && !zone.starts_with('+') && !zone.starts_with('-')) return std::nullopt;
        auto epoch = parse_due_time(text, 0, [](std::int64_t) { return 0; });
        if (!epoch) return std::nullopt;
        return *epoch;
    }
    return parse_local_timestamp(text);
}

std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs) {
    // The offset is looked up for the instant the parser asks about, not for now, so daylight
    // saving time follows the date in the text. It is 0, UTC, when the platform cannot convert.
    return parse_due_time(text, now_secs, [](std::int64_t epoch) {
        auto local = platform::local_time(epoch);
        return local ? local->utc_offset_secs : 0;
    });
}

}  // namespace qiv
