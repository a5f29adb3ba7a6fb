// Local calendar time on Windows.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"

#include <climits>
#include <cstdint>


namespace qiv::platform {

std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
    // FILETIME starts in 1601 and FileTimeToSystemTime takes values below 2^63.
    constexpr std::int64_t kLastSecond = INT64_MAX / kTicksPerSecond - kSecondsFrom1601To1970;
    if (epoch_secs < -kSecondsFrom1601To1970 || epoch_secs > kLastSecond) return std::nullopt;
    std::int64_t utc_ticks = (epoch_secs + kSecondsFrom1601To1970) * kTicksPerSecond;
    FILETIME utc_file = ticks_filetime(utc_ticks);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME local_file{};
    if (!::FileTimeToSystemTime(&utc_file, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &local_file)) {
        return std::nullopt;
    }
    LocalTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.utc_offset_secs = static_cast<int>((filetime_ticks(local_file) - utc_ticks) / kTicksPerSecond);
    // The system names its zones in full ("W. Europe Standard Time"), never short.
    out.zone = offset_zone_name(out.utc_offset_secs);
    return out;
}

}  // namespace qiv::platform
