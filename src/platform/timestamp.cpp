#include "platform/timestamp.h"

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "platform/platform.h"

namespace qiv {
namespace {

constexpr int kPacificStandard = -8 * 3600;
constexpr int kPacificDaylight = -7 * 3600;

/// Local calendar fields of `epoch_secs`; UTC when the platform cannot convert.
platform::LocalTime local_or_utc(std::int64_t epoch_secs) {
    if (auto local = platform::local_time(epoch_secs)) return *local;
    using namespace std::chrono;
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

std::string_view zone_label(int utc_offset_secs) {
    if (utc_offset_secs == kPacificStandard) return "PST";
    if (utc_offset_secs == kPacificDaylight) return "PDT";
    return "PT";
}

}  // namespace qiv
