// The local-time text that the registry's start time, info.json's "started" and
// the wake-up line share. Local time comes from the system, so it sits on the
// platform layer; the arithmetic over a given offset is in base/time_text.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"

namespace qiv {

/// Local "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by the UTC offset.
std::string local_timestamp();
/// The instant a local_timestamp() text names, read in this machine's zone (the
/// labels PST and PDT fix the offset); nothing for any other text.
std::optional<std::int64_t> parse_local_timestamp(std::string_view text);
/// ISO 8601 local time with its offset: "2026-12-17T06:09:22-08:00" (UTC, "+00:00",
/// where the platform cannot convert the instant).
std::string iso_local_time(std::int64_t epoch_secs);
/// The instant of a time qiv wrote: ISO 8601 with an offset, or a local_timestamp()
/// text (read as parse_local_timestamp does); nothing for anything else.
std::optional<std::int64_t> parse_written_time(std::string_view text);
enum class ShownSeconds { yes, no };
/// Local "%Y-%m-%d %H:%M:%S" (or without ":%S") and the zone's real abbreviation
/// then, for tables: "2026-12-15 07:30:01 CET" (platform::LocalTime::zone).
std::string zoned_time_text(std::int64_t epoch_secs, ShownSeconds seconds = ShownSeconds::yes);

/// parse_due_time in the system's local zone.
std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs);

}  // namespace qiv
