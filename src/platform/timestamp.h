// The local-time text that the registry's start time, info.json's "started" and
// the wake-up line share. Local time comes from the system, so it sits on the
// platform layer rather than in base.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

/// Local "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by the UTC offset.
std::string local_timestamp();
/// The zone label for an offset in seconds east of UTC.
std::string_view zone_label(int utc_offset_secs);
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

/// Seconds east of UTC in force at an instant (the local zone, or a fixed one in tests).
using UtcOffsetAt = std::function<int(std::int64_t epoch_secs)>;

/// Reads a due time as a user writes it, into seconds since the UNIX epoch:
///   - seconds since the epoch ("1765809000", "-5");
///   - an ISO 8601 date-time "YYYY-MM-DDTHH:MM[:SS]" ("T" or a space between),
///     with "Z" or an offset "+HH:MM" / "+HHMM" / "+HH"; without one it is local time;
///   - a local clock time "HH:MM[:SS]": its next coming after `now_secs`, today when
///     still ahead, else tomorrow.
/// The error is one line naming what was given and the accepted forms.
std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs,
                                                        const UtcOffsetAt& offset_at);
/// parse_due_time in the system's local zone.
std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs);

/// Reads a span of time as a user writes it: whole seconds ("90"), or numbers with
/// the units d, h, m and s, largest first, each at most once ("90s", "15m",
/// "1h30m", "1d"). The error is one line naming what was given and the forms.
std::expected<std::int64_t, std::string> parse_duration(std::string_view text);

/// A span in parse_duration's unit form, zero units left out: "15m", "1h30m",
/// "1d5s"; "0s" for zero or less.
std::string duration_form(std::int64_t secs);

/// A span of seconds (its magnitude) in at most two units: "45 s", "10 min 5 s",
/// "2 h 5 min", "3 d 4 h".
std::string duration_text(std::int64_t secs);

}  // namespace qiv
