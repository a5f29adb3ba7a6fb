/*
 * Reads the system clock as a count since 1970, with a negative count yielding nothing or a
 * FatalError.
 */
#include "base/clock.h"

#include <chrono>
#include <string>

#include "base/error.h"

namespace qiv {

std::optional<std::uint64_t> wall_clock_nanos() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) return std::nullopt;
    return static_cast<std::uint64_t>(nanos);
}

std::int64_t wall_clock_secs() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Tests the uncast count because duration_cast truncates toward zero: half a second before
    // 1970 gives `secs` 0, not a negative number.
    if (since_epoch.count() < 0) {
        throw FatalError(std::string(kClockBeforeEpochMessage), "the wall clock reads a time before 1970");
    }
    return secs;
}

}  // namespace qiv
