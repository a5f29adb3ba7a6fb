// The per-perch pulse file: what a pulse is, scheduling one, reading the file,
// taking one back, and rewriting it once pulses have fired.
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

/// ensure_pulses_dir()/"<id>.json".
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

struct FiredPulse {
    PulseEntry entry;                // as it was due
    std::optional<PulseEntry> next = std::nullopt;  // what takes its place in the file, for a series going on
};

/// Under the lock: re-reads the valid pulses on disk, replaces each fired entry once
/// (matched whole) by its next firing, or removes it when it has none, writes the
/// result in the rewrite layout, and returns it with the stamp of the file as
/// written. Nothing is written when none of the fired entries is still on disk (a
/// pulse cancelled meanwhile stays cancelled, its series too). A missing,
/// unreadable or unlockable file gives an empty list and no stamp.
LoadedPulses remove_fired_pulses(const std::filesystem::path& path, const std::vector<FiredPulse>& fired);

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

}  // namespace qiv
