// Timed pulses: the per-perch pulse file, scheduling, and firing due pulses into
// the perch's spool.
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

struct PulseEntry {
    std::int64_t epoch = 0;
    std::string message;
    bool operator==(const PulseEntry&) const = default;
};

/// Wall-clock seconds since the UNIX epoch; throws "System clock before UNIX epoch".
std::int64_t now_secs();

/// pulses_dir()/"<id>.json".
std::filesystem::path pulse_file_path(std::string_view id);

/// Appends one pulse (epoch, message, purpose) under the lock. Errors: an invalid
/// perch id (nothing is created) or the failed write, as text.
std::expected<void, std::string> schedule_pulse(std::string_view id, std::int64_t epoch, std::string_view message);

struct LoadedPulses {
    std::vector<PulseEntry> entries;
    std::optional<platform::FileStamp> stamp;  // the file's change signature, read before the content
};

/// Every valid pulse in file order; never fails (empty list on any problem).
LoadedPulses load_pulse_file(const std::filesystem::path& path);

/// Replaces the file's content by exactly `entries` ("epoch", "message" only).
/// Silent on failure.
void rewrite_pulse_file(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

/// Under the lock: re-reads the valid pulses on disk, removes each fired entry once
/// (matched by epoch and message), writes what remains in the rewrite layout, and
/// returns it with the stamp of the file as written. Nothing is written when none
/// of the fired entries is still on disk. A missing, unreadable or unlockable file
/// gives an empty list and no stamp.
LoadedPulses remove_fired_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& fired);

/// Local "%Y-%m-%dT%H:%M:%S%:z" of an epoch (negative epochs as far as the platform
/// converts them; otherwise the epoch in decimal).
std::string pulse_time_text(std::int64_t epoch);

/// "TIMED PULSE (target={}; fired={}): {}".
std::string pulse_message_body(std::string_view target, std::string_view fired, std::string_view message);

/// Fires one pulse into the perch's spool (through `spool` when given, an open
/// the caller shares with other work); reports only on stderr.
void fire_pulse(const PulseEntry& entry, std::string_view id, SpoolSession* spool = nullptr);

struct FireResult {
    std::vector<PulseEntry> remaining;
    std::vector<PulseEntry> fired;  // in firing order
};

/// Fires every due entry (epoch <= now_secs) in order.
FireResult fire_due_pulses(const std::vector<PulseEntry>& entries, std::string_view id,
                           SpoolSession* spool = nullptr);

/// Fires the due entries of `cache`; when any fired, removes them from the pulse
/// file under the lock and sets `cache` to what remains on disk. Returns the stamp
/// of the file version `cache` now holds (the rewritten file when it rewrote it);
/// nothing when nothing fired or the file could not be read.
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

/// The smallest epoch strictly after now_secs(), or nothing.
std::optional<std::int64_t> next_future_epoch(const std::vector<PulseEntry>& entries);

/// The smallest epoch of all, due or not, or nothing.
std::optional<std::int64_t> earliest_epoch(const std::vector<PulseEntry>& entries);

}  // namespace qiv
