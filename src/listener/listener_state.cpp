/*
 * Builds the listener's watched paths, spool session and event sink when first needed and keeps
 * them in the state for later turns to reuse.
 */
#include "listener/listener_state.h"

#include <algorithm>
#include <limits>

#include "listener/stop_requests.h"

namespace qiv {

const WatchedFiles& ListenerState::watched() {
    // Paths already joined don't follow later changes to spool_dir or note_base, so both must be
    // set before the first call.
    if (!watched_files) {
        watched_files = WatchedFiles{
            .idle_marker = spool_dir / ".idle-ready",
            .spool_db = spool_dir / "spool.db",
            .spool_wal = spool_dir / "spool.db-wal",
            .stop_file = stop_file_path(id(), qivery_dir),
            .has_messages = spool_dir / ".has-messages",
            .notes = note_base ? note_files(*note_base, id()) : NoteFiles{},
        };
    }
    return *watched_files;
}

SpoolSession& ListenerState::turn_spool() {
    // A changed spool_dir replaces the session in place, so references returned earlier then see
    // the new one.
    if (spool_session.perch_dir().native() != spool_dir.native()) spool_session = SpoolSession(spool_dir);
    return spool_session;
}

EventSink& ListenerState::sink() {
    if (!event_sink) event_sink = std::make_unique<StdoutSink>(options.id, options.psyche);
    return *event_sink;
}

std::chrono::milliseconds ListenerState::poll_interval() const {
    using std::chrono::milliseconds;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
    // Clamping comes before the signed cast: UINT64_MAX would otherwise become -1 ms.
    return milliseconds(static_cast<milliseconds::rep>(std::min(options.poll_interval_ms, kMax)));
}

}  // namespace qiv
