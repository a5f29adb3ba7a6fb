// Timed pulses: the per-perch pulse file, scheduling, and firing due pulses into
// the perch's spool.
//
// A recurring pulse is one entry whose repetition sits in a "repeat" member beside
// "epoch" and "message" (see PulseRepeat). Those two keep their one-shot meaning,
// so a reader that knows nothing of "repeat" still fires the next one once (and
// its rewrite then drops the repetition).
//
// Every read-modify-write of a pulse file holds an advisory lock on
// "<pulse file>.lock" beside it, so no two writers (schedulers in any process, the
// firing listener) lose each other's pulses. Readers take no lock: every writer
// replaces the file by rename, so a reader sees one whole version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qiv {

class SpoolSession;

/// How a recurring pulse goes on after it fired. In the file:
/// "repeat": {"every": SECONDS, "until": EPOCH, "remaining": N}, the last two
/// optional. A "repeat" that does not read as one leaves a one-shot pulse.
struct PulseRepeat {
    std::int64_t every_secs = 0;            // > 0
    std::optional<std::int64_t> until = std::nullopt;      // no firing later than this epoch
    std::optional<std::int64_t> remaining = std::nullopt;  // firings left, the pending one included (>= 1)
    bool operator==(const PulseRepeat&) const = default;
};

struct PulseEntry {
    std::int64_t epoch = 0;
    std::string message;
    std::optional<PulseRepeat> repeat = std::nullopt;  // nothing: a one-shot pulse
    bool operator==(const PulseEntry&) const = default;
};

/// The shortest period the command line and the MCP tool accept for a series.
inline constexpr std::int64_t kMinRepeatSecs = 60;

/// Wall-clock seconds since the UNIX epoch; throws "System clock before UNIX epoch".
std::int64_t now_secs();

/// pulses_dir()/"<id>.json".
std::filesystem::path pulse_file_path(std::string_view id);

/// Appends one pulse (epoch, message, purpose, and "repeat" for a series) under the
/// lock. Errors: an invalid perch id or a series that cannot fire at all (a period
/// below 1 s, a count below 1, `until` before `epoch`): nothing is created; or
/// the failed write, as text. The minimum period of the user-facing entry points
/// (kMinRepeatSecs) is theirs to check.
std::expected<void, std::string> schedule_pulse(std::string_view id, std::int64_t epoch, std::string_view message,
                                                const std::optional<PulseRepeat>& repeat = std::nullopt);

struct LoadedPulses {
    std::vector<PulseEntry> entries;
    std::optional<platform::FileStamp> stamp;  // the file's change signature, read before the content
};

/// Every valid pulse in file order; never fails (empty list on any problem).
LoadedPulses load_pulse_file(const std::filesystem::path& path);

/// Replaces the file's content by exactly `entries` ("epoch", "message", and
/// "repeat" for a series). Silent on failure.
void rewrite_pulse_file(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

/// Local "%Y-%m-%dT%H:%M:%S%:z" of an epoch (negative epochs as far as the platform
/// converts them; otherwise the epoch in decimal).
std::string pulse_time_text(std::int64_t epoch);

/// "TIMED PULSE (target={}; fired={}): {}".
std::string pulse_message_body(std::string_view target, std::string_view fired, std::string_view message);

/// Fires one pulse into the perch's spool (through `spool` when given, an open
/// the caller shares with other work); reports only on stderr.
void fire_pulse(const PulseEntry& entry, std::string_view id, SpoolSession* spool = nullptr);

/// A series' next firing after it fired at `now`: the first epoch of its schedule
/// (epoch + k * every) later than `now`, so that a series missed for a while fires
/// once and keeps its seconds. Nothing for a one-shot pulse, or when the series
/// ends (its count used up, past `until`, or beyond the largest epoch).
std::optional<PulseEntry> next_in_series(const PulseEntry& fired, std::int64_t now);

struct FiredPulse {
    PulseEntry entry;                // as it was due
    std::optional<PulseEntry> next = std::nullopt;  // what takes its place in the file, for a series going on
};

struct FireResult {
    std::vector<PulseEntry> remaining;  // not yet due, and the next firings of series, in the order they had
    std::vector<FiredPulse> fired;      // in firing order
};

/// Under the lock: re-reads the valid pulses on disk, replaces each fired entry once
/// (matched whole) by its next firing, or removes it when it has none, writes the
/// result in the rewrite layout, and returns it with the stamp of the file as
/// written. Nothing is written when none of the fired entries is still on disk (a
/// pulse cancelled meanwhile stays cancelled, its series too). A missing,
/// unreadable or unlockable file gives an empty list and no stamp.
LoadedPulses remove_fired_pulses(const std::filesystem::path& path, const std::vector<FiredPulse>& fired);

/// Fires every due entry (epoch <= now) in order. `now` defaults to now_secs().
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

/// The entries in due order: by epoch, entries of one epoch in file order. This is
/// the numbering `qiv alarm --list` shows and `cancel_pulse` takes.
std::vector<PulseEntry> pending_pulses(std::vector<PulseEntry> entries);

/// Whether a pulse whose second has come may still be cancelled: not while a
/// listener runs for the perch, which may have fired it into the spool already.
enum class DuePulses { refuse, cancel };

struct CancelOutcome {
    enum class Kind { cancelled, no_such_pulse, due } kind = Kind::no_such_pulse;
    PulseEntry entry;          // the pulse named by the number (cancelled or due)
    std::size_t pending = 0;   // valid pulses in the file when the number was looked up
};

/// Removes the `number`th pulse (1-based, pending_pulses order) from the pulse file
/// under the same lock as scheduling and firing; every other element of the file,
/// even one that is not a valid pulse, stays as it is. A missing file has no
/// pulses and is not created. Errors: the lock or the write failed, as text.
std::expected<CancelOutcome, std::string> cancel_pulse(const std::filesystem::path& pulse_file, std::size_t number,
                                                       DuePulses due);

/// How many firings a series has left, the pending one included, when its count or
/// its end bounds it; nothing for an open-ended series or a one-shot pulse.
std::optional<std::int64_t> firings_left(const PulseEntry& entry);

/// The repetition in words for lists: "every 15m", "every 15m, 3 left",
/// "every 1d until 2026-12-31T09:00:00+01:00, 12 left"; empty for a one-shot pulse.
std::string series_text(const PulseEntry& entry);

/// The smallest epoch strictly after now_secs(), or nothing.
std::optional<std::int64_t> next_future_epoch(const std::vector<PulseEntry>& entries);

/// The smallest epoch of all, due or not, or nothing.
std::optional<std::int64_t> earliest_epoch(const std::vector<PulseEntry>& entries);

}  // namespace qiv
