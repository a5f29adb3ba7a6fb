#include "listener/spool_watch.h"

#include "base/clock.h"
#include "listener/deadlines.h"
#include "listener/delivery.h"
#include "listener/listener_state.h"

namespace qiv {

using std::chrono::steady_clock;

SpoolStamps spool_stamps(const WatchedFiles& files) {
    return SpoolStamps{platform::file_stamp(files.spool_db), platform::file_stamp(files.spool_wal)};
}

bool spool_stamps_settled(const SpoolStamps& stamps, std::chrono::system_clock::time_point now) {
    return (!stamps.database || platform::stamp_settled(*stamps.database, now)) &&
           (!stamps.wal || platform::stamp_settled(*stamps.wal, now));
}

namespace {

/// Whether the spool still carries its quiet stamps `stamps` (see pending_unless_quiet).
bool still_quiet(ListenerState& state, const SpoolStamps& stamps, steady_clock::time_point now,
                 std::chrono::nanoseconds offset) {
    // A held message whose release has come changes no stamp.
    const bool release_due = state.next_release && *state.next_release <= wall_clock_secs();
    if (state.quiet_spool != stamps || now - state.quiet_spool_checked >= kQuietSpoolRecheck ||
        std::chrono::abs(offset - state.quiet_spool_clock_offset) >= kWallClockJump || release_due) {
        return false;
    }
    if (!state.quiet_by_own_write) return true;
    // Looked at once more when the stamps have settled: a mark made before then
    // still counts.
    if (platform::file_stamp(state.watched().has_messages) != state.own_write_mark) return false;
    if (spool_stamps_settled(stamps, std::chrono::system_clock::now())) state.quiet_by_own_write = false;
    return true;
}

}  // namespace

SpoolResult<std::vector<SpoolRow>> pending_unless_quiet(ListenerState& state) {
    // Every write to the spool (a sender's insert, a fired pulse, a checkpoint)
    // changes a file's stamp, so an empty spool whose stamps have not moved is
    // still empty and its drain would return nothing. The stamps are read before
    // the drain: a write during it moves them for the next call. Only settled
    // stamps count (a change within the same clock tick could look identical),
    // a wall clock that jumped voids them, and a periodic drain stands behind it all.
    auto stamps = spool_stamps(state.watched());
    auto now = steady_clock::now();
    auto offset = clock_offset(now, std::chrono::system_clock::now());
    if (still_quiet(state, stamps, now, offset)) return std::vector<SpoolRow>{};
    state.quiet_spool.reset();
    state.quiet_by_own_write = false;
    auto rows = pending_for_agent(state);
    auto wall = std::chrono::system_clock::now();
    if (rows && rows->empty() && spool_stamps_settled(stamps, wall)) {
        state.quiet_spool = stamps;
        state.quiet_spool_checked = now;
        state.quiet_spool_clock_offset = offset;
    }
    return rows;
}

SpoolResult<void> write_own_rows(ListenerState& state, const std::function<SpoolResult<void>(SpoolSession&)>& write) {
    auto now = steady_clock::now();
    const bool was_quiet =
        still_quiet(state, spool_stamps(state.watched()), now, clock_offset(now, std::chrono::system_clock::now()));
    // A mark made later must show: it makes a missing marker, or gives a settled
    // one a time that cannot be its old one. A marker made moments ago could be
    // made again within the same clock tick, unseen.
    auto mark = platform::file_stamp(state.watched().has_messages);
    const bool mark_tells = !mark || platform::stamp_settled(*mark, std::chrono::system_clock::now());
    auto written = write(state.turn_spool());
    // Closed here, so that its checkpoint is behind the stamps taken below.
    state.spool_session.close();
    if (was_quiet && mark_tells) {
        state.quiet_spool = spool_stamps(state.watched());
        state.quiet_by_own_write = true;
        state.own_write_mark = mark;
    }
    return written;
}

}  // namespace qiv
