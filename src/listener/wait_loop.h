// The listener's state and the steps of its wait loop (internal to the poll
// listener; run_listener in startup.h is the entry).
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
#include "listener/notes.h"
#include "listener/sink.h"
#include "listener/startup.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "store/spool.h"
#include "wire/endpoint.h"

namespace qiv {

/// How long a message spooled for a busy agent may wait before it is printed anyway.
inline constexpr std::chrono::seconds kSpoolTimeout{300};

/// How a listener ends: with a process exit code, or (no code) by returning from
/// run_listener, which only the exit-after-batch paths do.
struct ListenerEnd {
    std::optional<int> exit_code;
    static ListenerEnd exit(int code) { return {code}; }
    static ListenerEnd return_to_caller() { return {std::nullopt}; }
};

/// What a step answers: nothing while the listener goes on.
using StepOutcome = std::optional<ListenerEnd>;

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

/// The files an idle turn looks at, joined once: building paths was most of an
/// idle turn's own work.
struct WatchedFiles {
    std::filesystem::path idle_marker;  // .idle-ready of the listener's own perch
    std::filesystem::path spool_db;
    std::filesystem::path spool_wal;
    std::filesystem::path stop_file;
    NoteFiles notes;  // empty without a note base
};

/// The current stamps of the listener's spool files.
SpoolStamps spool_stamps(const WatchedFiles& files);

/// True when every existing file of `stamps` has settled (see stamp_settled).
bool spool_stamps_settled(const SpoolStamps& stamps, std::chrono::system_clock::time_point now);

/// What became of the messages of a batch that stdout refused.
struct Unprinted {
    std::size_t kept = 0;  // in the spool, for the next listener
    std::size_t lost = 0;  // the spool refused them too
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

    PluginListCache plugin_list;
    /// Joined from spool_dir, qivery_dir, the id and note_base on first use.
    std::optional<WatchedFiles> watched_files;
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
    /// The agent takes its messages from the spool itself (EventSink::reads_spool).
    bool agent_reads_spool() { return sink().reads_spool(); }
};

/// One iteration of the wait loop, step by step; an ending step ends the iteration.
StepOutcome run_one_iteration(ListenerState& state);

/// Repeats iterations until one ends the listener; then ends the process with the
/// exit code (or returns, see ListenerEnd and ListenerOptions::ending).
void run_wait_loop(ListenerState& state);

// ------------------------------------------------------------- the steps

/// Start-up: fires every pulse that fell due while nobody listened, removes those
/// from the pulse file and primes the cache and the last stamp with what remains.
void scan_pulses_at_startup(ListenerState& state);

/// Reloads the pulse cache when the pulse file's stamp differs from the last one
/// seen. Returns whether it reloaded.
bool reload_pulses_if_changed(ListenerState& state);

/// Forwards new perch notes; a fresh signoff note ends the listener with 0.
StepOutcome watch_notes(ListenerState& state);

/// The wake deadline (PULSE_TRIGGER, 0), then the spool deadline (TIMEOUT delivery).
StepOutcome check_deadlines(ListenerState& state);
StepOutcome check_wake_deadline(ListenerState& state);
StepOutcome check_spool_deadline(ListenerState& state);

/// Interrupt flag, missing ready file, stop file: TERMINATED and 0.
StepOutcome check_termination(ListenerState& state);

/// Hands the perch over to a newer installed executable; never comes back.
StepOutcome maybe_handoff(ListenerState& state);

/// Waits until wait_deadline for messages and handles every frame that came.
StepOutcome wait_for_message(ListenerState& state);

/// The frames received in one wait, in arrival order. A frame whose sender gave up
/// waiting is dropped (its sender spooled it). The agent idle: the queued messages
/// and then these are handed over (hand_over). The agent busy: each is spooled,
/// with the spool deadline armed (an armed deadline is kept). A frame is
/// acknowledged once it is printed or in the spool, never before.
StepOutcome handle_received_messages(ListenerState& state, std::vector<ReceivedFrame>& frames);

/// Spools a received frame for later and acknowledges it; when the spool refuses
/// it and `may_print`, prints it at once with a warning instead. False (with a
/// warning, and the frame left unacknowledged, so that a sender still waiting
/// keeps it) when it could be neither.
bool keep_received(ListenerState& state, ReceivedFrame& frame, bool may_print);

/// How a spooled row becomes a message: the start-up backlog hands over sender
/// and body as stored; the loop's drains hand over the drained reply-to text, split
/// again (which, among other things, drops a body's trailing line feeds).
enum class RowShape { as_stored, reply_to_text };

/// The one way messages reach the agent. Hands `rows` (from the spool, oldest
/// first) and then `frames` (received now) to the sink; then marks the rows that
/// went whole delivered, in one transaction. Print, then mark: a kill in between
/// shows them again, never loses them. `frames` keeps the frames that went, for
/// the caller to acknowledge once it has finished the batch (the agent's marker
/// back first: a sender reads it once acknowledged). When the sink takes fewer
/// than all, the rows left stay pending, the frames left are spooled and dropped
/// from `frames`, `fate` counts them, and the answer is false.
bool hand_over(ListenerState& state, const std::vector<SpoolRow>& rows, RowShape shape,
               std::vector<ReceivedFrame>& frames, Unprinted& fate);

/// The spool's pending rows for the agent, less those already handed over but not
/// yet marked (whose marking is tried again first). Marks nothing.
SpoolResult<std::vector<SpoolRow>> pending_for_agent(ListenerState& state);

/// The agent's stdout refused an event line: says so on stderr, then ends the
/// listener as a termination does (ready file, registry row, TERMINATED, 0).
ListenerEnd end_without_stdout(ListenerState& state, const Unprinted& fate);

/// Fires due pulses; the listener's own rewrite of the pulse file becomes the last
/// stamp seen, so it is not taken for an outside change.
void fire_due(ListenerState& state);

/// pending_for_agent, or at once an empty list when the spool's files still carry
/// the settled stamps of the last read that found it empty.
SpoolResult<std::vector<SpoolRow>> pending_unless_quiet(ListenerState& state);

/// Hands every spooled message over when the agent is idle; while it is busy, arms
/// the spool deadline for rows found pending without one.
StepOutcome deliver_if_idle(ListenerState& state);

// ------------------------------------------------------------- pure parts

/// now + poll interval, or earlier the wall-clock instant at which the next future
/// pulse's epoch second begins (rounded up to the millisecond, never before now).
/// `wall_now` is the wall clock read together with `now`; it is read afresh every
/// turn, so a clock that jumps is followed at the next turn.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds poll_interval,
                                                    std::optional<std::int64_t> next_epoch,
                                                    std::chrono::system_clock::time_point wall_now);

/// "DRAIN:{} queued messages (senders: {})" for a start-up batch.
std::string drain_line(const std::vector<TimedMessage>& messages);

/// The distinct non-empty senders in ascending byte order, joined by ", ";
/// "anonymous" when there is none.
std::string drain_sender_list(const std::vector<TimedMessage>& messages);

/// `base` + `amount`, or the clock's last instant when that would overflow.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point base,
                                                     std::chrono::milliseconds amount);

}  // namespace qiv
