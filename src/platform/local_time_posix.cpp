// Local calendar time on POSIX.
#include "platform/platform.h"

#include <time.h>

namespace qiv::platform {

// Breaks the instant down with localtime_r, whose result goes into the caller's own buffer so
// concurrent calls stay apart, then copies the fields out.
std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
    time_t t = static_cast<time_t>(epoch_secs);
    struct tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    LocalTime out;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become January 2024.
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.utc_offset_secs = static_cast<int>(tm.tm_gmtoff);
    out.zone = tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? tm.tm_zone : offset_zone_name(out.utc_offset_secs);
    return out;
}

}  // namespace qiv::platform
