// The wall clock in the two forms the system stores: whole seconds (spool
// timestamps, TTLs, pulse epochs) and nanoseconds (session and perch ids).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qiv {

/// The fixed fatal message of a wall clock that reads before 1970.
inline constexpr std::string_view kClockBeforeEpochMessage = "System clock before UNIX epoch";

/// Seconds since the UNIX epoch; throws FatalError "System clock before UNIX epoch".
std::int64_t wall_clock_secs();

/// Nanoseconds since the UNIX epoch on the wall clock, or nothing before the epoch.
std::optional<std::uint64_t> wall_clock_nanos();

}  // namespace qiv
