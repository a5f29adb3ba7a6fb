// Series arithmetic and the texts that show pulse times: what the pulse file
// holds, read without touching it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pulses/pulse_file.h"

namespace qiv {

/// The shortest period the command line and the MCP tool accept for a series.
inline constexpr std::int64_t kMinRepeatSecs = 60;

/// Why the first pulse of a schedule cannot be placed; each entry point words it
/// its own way. `epoch` is the first pulse's, for until_before_first.
struct FirstPulseError {
    enum class Kind { negative_ahead, past_largest_epoch, until_before_first } kind;
    std::int64_t epoch = 0;
};

/// The epoch of a pulse, or of a series' first one, by the rules `qiv alarm` and
/// schedule_pulse's tool share: `at` when given, else `ahead` seconds from `now`,
/// else (a series without a first time) one period from now; a series' `until`
/// must not come before it. The caller has refused a schedule with none of the three.
std::expected<std::int64_t, FirstPulseError> first_pulse_epoch(std::optional<std::int64_t> at,
                                                               std::optional<std::int64_t> ahead,
                                                               const std::optional<PulseRepeat>& repeat,
                                                               std::int64_t now);

/// Local "%Y-%m-%dT%H:%M:%S%:z" of an epoch (negative epochs as far as the platform
/// converts them; otherwise the epoch in decimal).
std::string pulse_time_text(std::int64_t epoch);

/// A series' next firing after it fired at `now`: the first epoch of its schedule
/// (epoch + k * every) later than `now`, so that a series missed for a while fires
/// once and keeps its seconds. Nothing for a one-shot pulse, or when the series
/// ends (its count used up, past `until`, or beyond the largest epoch).
std::optional<PulseEntry> next_in_series(const PulseEntry& fired, std::int64_t now);

/// How many firings a series has left, the pending one included, when its count or
/// its end bounds it; nothing for an open-ended series or a one-shot pulse.
std::optional<std::int64_t> firings_left(const PulseEntry& entry);

/// The repetition in words for lists: "every 15m", "every 15m, 3 left",
/// "every 1d until 2026-12-31T09:00:00+01:00, 12 left"; empty for a one-shot pulse.
std::string series_text(const PulseEntry& entry);

/// The smallest epoch strictly after wall_clock_secs(), or nothing.
std::optional<std::int64_t> next_future_epoch(const std::vector<PulseEntry>& entries);

/// The smallest epoch of all, due or not, or nothing.
std::optional<std::int64_t> earliest_epoch(const std::vector<PulseEntry>& entries);

}  // namespace qiv
