// The spool watch: an idle turn skips its drain while the spool's files carry the
// settled stamps of the last drain that found nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "store/spool.h"

namespace qiv {

struct ListenerState;
struct WatchedFiles;

/// Longest time an idle turn trusts the spool's unchanged stamps without draining.
/// Settled stamps move with every write; only a wall clock that jumps could make
/// a write land on the very stamp already seen, and a turn that sees the wall
/// clock move apart from the steady one drains at once. This drain is the belt
/// behind that, and the costliest part of an idle listener's work (a full open,
/// a write transaction, the WAL files made and removed), so it is spaced well apart.
inline constexpr std::chrono::seconds kQuietSpoolRecheck{30};

/// How far the wall clock may drift from the steady one between two idle turns
/// before the spool's stamps stop being trusted.
inline constexpr std::chrono::milliseconds kWallClockJump{1000};

/// Stamps of spool.db and spool.db-wal (nothing for a missing file).
struct SpoolStamps {
    std::optional<platform::FileStamp> database;
    std::optional<platform::FileStamp> wal;
    bool operator==(const SpoolStamps&) const = default;
};

/// The current stamps of the listener's spool files.
SpoolStamps spool_stamps(const WatchedFiles& files);

/// True when every existing file of `stamps` has settled (see stamp_settled).
bool spool_stamps_settled(const SpoolStamps& stamps, std::chrono::system_clock::time_point now);

/// pending_for_agent, or at once an empty list when the spool's files still carry
/// the settled stamps of the last read that found it empty (or those of the
/// listener's own write since, see write_own_rows).
SpoolResult<std::vector<SpoolRow>> pending_unless_quiet(ListenerState& state);

/// Runs `write`, a write of the listener's own that puts nothing up for delivery
/// (history rows), on the turn's spool and closes it. A spool that was quiet
/// stays quiet: the new stamps are taken as the quiet ones. Until they settle,
/// they are trusted only while the spool's .has-messages marker, which every
/// writer of a pending row makes after its commit, is as it was at the write.
SpoolResult<void> write_own_rows(ListenerState& state, const std::function<SpoolResult<void>(SpoolSession&)>& write);

}  // namespace qiv
