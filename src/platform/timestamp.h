// The local-time text that the registry's start time, info.json's "started" and
// the wake-up line share. Local time comes from the system, so it sits on the
// platform layer rather than in base.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qiv {

/// Local "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by the UTC offset.
std::string local_timestamp();
/// The zone label for an offset in seconds east of UTC.
std::string_view zone_label(int utc_offset_secs);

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

/// A span of seconds (its magnitude) in at most two units: "45 s", "10 min 5 s",
/// "2 h 5 min", "3 d 4 h".
std::string duration_text(std::int64_t secs);

}  // namespace qiv
