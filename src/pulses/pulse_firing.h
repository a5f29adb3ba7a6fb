// Firing due pulses into the perch's spool, and moving them out of the pulse file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/platform.h"
#include "pulses/pulse_file.h"

namespace qiv {

class SpoolSession;

/// "TIMED PULSE (target={}; fired={}): {}".
std::string pulse_message_body(std::string_view target, std::string_view fired, std::string_view message);

/// Fires one pulse into the perch's spool (through `spool` when given, an open
/// the caller shares with other work); reports only on stderr.
void fire_pulse(const PulseEntry& entry, std::string_view id, SpoolSession* spool = nullptr);

struct FireResult {
    std::vector<PulseEntry> remaining;  // not yet due, and the next firings of series, in the order they had
    std::vector<FiredPulse> fired;      // in firing order
};

/// Fires every due entry (epoch <= now) in order. `now` defaults to wall_clock_secs().
FireResult fire_due_pulses(const std::vector<PulseEntry>& entries, std::string_view id,
                           SpoolSession* spool = nullptr, std::optional<std::int64_t> now = std::nullopt);

/// Fires the due entries of `cache`; when any fired, removes them from the pulse
/// file, or moves each series on to its next firing, in one rewrite under the lock,
/// and sets `cache` to what is then on disk. Returns the stamp of the file version
/// `cache` now holds (the rewritten file when it rewrote it); nothing when nothing
/// fired or the file could not be read.
std::optional<platform::FileStamp> drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                                        const std::filesystem::path& pulse_file,
                                                        SpoolSession* spool = nullptr);

}  // namespace qiv
