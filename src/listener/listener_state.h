// What a listener holds from start-up to its end, and how a step tells the loop
// to end it.
//
// Everything here runs on the listener's own thread. The only value another
// thread touches is the termination flag, which the console handler sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launch/plugin_lookup.h"
#include "listener/history.h"
#include "listener/notes.h"
#include "listener/registration.h"
#include "listener/sink.h"
#include "listener/spool_watch.h"
#include "listener/startup.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "store/spool.h"

namespace qiv {

/// How a listener ends: with a process exit code, or (no code) by returning from
/// run_listener, which only the exit-after-batch paths do.
struct ListenerEnd {
    std::optional<int> exit_code;
    static ListenerEnd exit(int code) { return {code}; }
    static ListenerEnd return_to_caller() { return {std::nullopt}; }
};

/// What a step answers: nothing while the listener goes on.
using StepOutcome = std::optional<ListenerEnd>;

/// The files an idle turn looks at, joined once: building paths was most of an
/// idle turn's own work.
struct WatchedFiles {
    std::filesystem::path idle_marker;  // .idle-ready of the listener's own perch
    std::filesystem::path spool_db;
    std::filesystem::path spool_wal;
    std::filesystem::path stop_file;
    std::filesystem::path has_messages;  // .has-messages of the spool's perch
    NoteFiles notes;  // empty without a note base
};

struct ListenerState {
    ListenerOptions options;
    std::filesystem::path qivery_dir;
    std::filesystem::path perch_dir;
    std::filesystem::path ready_file;
    std::filesystem::path pulse_file;

    std::vector<PulseEntry> pulse_cache;
    std::optional<platform::FileStamp> last_pulse_stamp;
    std::optional<std::chrono::steady_clock::time_point> wake_deadline;
    std::optional<std::chrono::steady_clock::time_point> spool_deadline;

    /// The spool files' stamps when a drain last found nothing, if they had
    /// settled then; an idle turn that sees the same stamps skips its drain.
    std::optional<SpoolStamps> quiet_spool;
    /// quiet_spool was taken after the listener's own write, before its stamps
    /// settled (see write_own_rows).
    bool quiet_by_own_write = false;
    /// The .has-messages marker's stamp at that write (nothing: there was none).
    std::optional<platform::FileStamp> own_write_mark;
    /// The directory the by-id spool operations use (perch_path of the id alone),
    /// set at start-up.
    std::filesystem::path spool_dir;
    /// Set once an event line could not be written: nobody reads stdout any more.
    bool stdout_gone = false;
    /// Rows handed to the agent whose marking failed: left out of later batches
    /// (never shown twice by this listener) and marked again at the next read.
    std::vector<std::int64_t> handed_unmarked;
    /// When that drain ran: past kQuietSpoolRecheck a turn drains regardless.
    std::chrono::steady_clock::time_point quiet_spool_checked{};
    /// Wall clock minus steady clock when quiet_spool was recorded.
    std::chrono::nanoseconds quiet_spool_clock_offset{};
    /// The second from which the first message held over its pair's budget may be
    /// printed, as the last read of the spool found it: the wait ends then, and
    /// the quiet stamps count for nothing from then on.
    std::optional<std::int64_t> next_release;
    /// The spool files' stamps, once settled, when a busy turn last looked for
    /// urgent rows: the same stamps, nothing new to look at.
    std::optional<SpoolStamps> urgent_looked;

    PluginListCache plugin_list;
    /// Joined from spool_dir, qivery_dir, the id and note_base on first use.
    std::optional<WatchedFiles> watched_files;
    /// Messages printed straight off the wire whose history rows wait (see history.h).
    HandedHistory history;
    /// The spool as this turn has it open (see turn_spool).
    SpoolSession spool_session;

    std::optional<std::filesystem::path> note_base;
    std::chrono::system_clock::time_point started_at;
    std::set<std::string> seen_notes;
    NoteScanCache note_scan;

    /// Shared so that an installed console handler can keep it past the listener.
    std::shared_ptr<std::atomic<bool>> terminate = std::make_shared<std::atomic<bool>>(false);
    /// Bound at start-up; the steps that talk to the endpoint need it.
    std::optional<AgentListener> listener;
    /// The perch's claim, held for the listener's whole life (see claim_perch_lock).
    std::optional<platform::FileLock> claim;
    /// Where delivered messages go; the agent's stdout unless set otherwise.
    std::shared_ptr<EventSink> event_sink;

    std::string_view id() const { return options.id; }
    const WatchedFiles& watched();
    /// The one open of the spool_dir spool that a turn's spool work shares; closed
    /// at the end of the turn and before anything waits or starts a process.
    SpoolSession& turn_spool();
    std::chrono::milliseconds poll_interval() const;
    /// event_sink, made a StdoutSink for the options on first use when unset.
    EventSink& sink();
    /// Whether the agent waits for messages now (EventSink::is_idle of its own
    /// perch's marker, without resolving the home again on every turn).
    bool agent_idle() { return sink().is_idle(watched().idle_marker); }
};

}  // namespace qiv
