// Times and spans as users write them and read them: due times, durations and
// the Pacific zone labels. Plain arithmetic over a given UTC offset; the local
// zone's texts are in platform/timestamp.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

/// The zone label for an offset in seconds east of UTC: "PST", "PDT" or "PT".
std::string_view zone_label(int utc_offset_secs);

/// Seconds east of UTC in force at an instant (the local zone, or a fixed one in tests).
using UtcOffsetAt = std::function<int(std::int64_t epoch_secs)>;

/// Reads a due time as a user writes it, into seconds since the UNIX epoch:
///   - seconds since the epoch ("1765809000", "-5"); a count that looks like
///     milliseconds is refused (millisecond_epoch_refusal);
///   - an ISO 8601 date-time "YYYY-MM-DDTHH:MM[:SS]" ("T" or a space between),
///     with "Z" or an offset "+HH:MM" / "+HHMM" / "+HH"; without one it is local time;
///   - a local clock time "HH:MM[:SS]": its next coming after `now_secs`, today when
///     still ahead, else tomorrow.
/// The error is one line naming what was given and the accepted forms.
std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs,
                                                        const UtcOffsetAt& offset_at);

/// Counts of seconds this far from 0 or further are taken for milliseconds: any
/// date after 1973 is that large in milliseconds, while in seconds it would be the
/// year 5138.
inline constexpr std::int64_t kMillisecondEpochs = 100'000'000'000;

/// The words refusing a count of seconds since the epoch that looks like
/// milliseconds ("1797519526000 looks like milliseconds since the epoch; give
/// seconds (1797519526)"), for every reader of a due time; nothing for a count
/// that can be meant as seconds.
std::optional<std::string> millisecond_epoch_refusal(std::int64_t epoch_secs);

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
