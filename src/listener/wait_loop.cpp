#include "listener/wait_loop.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "launch/plugin_lookup.h"
#include "listener/event_parse.h"
#include "listener/handoff.h"
#include "listener/notes.h"
#include "listener/status_lines.h"
#include "listener/stop_requests.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/timestamp.h"

namespace qiv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

AgentListener& endpoint(ListenerState& state) { return *state.listener; }

std::string debug_stamp(const std::optional<platform::FileStamp>& stamp) {
    if (!stamp) {
        return "None";
    }
    return "Some(FileStamp { mtime_ns: " + std::to_string(stamp->mtime_ns) +
           ", device: " + std::to_string(stamp->device) + ", file_id: " + std::to_string(stamp->file_id) +
           ", size: " + std::to_string(stamp->size) + " })";
}

std::string debug_epoch(const std::optional<std::int64_t>& epoch) {
    return epoch ? "Some(" + std::to_string(*epoch) + ")" : "None";
}

std::string debug_instant(steady_clock::time_point instant) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    return "Instant(" + std::to_string(nanos) + "ns)";
}

/// is_idle_ready for this listener's own perch, without resolving the home again
/// on every turn. An agent that reads the spool itself is never handed anything:
/// for the loop it is always busy, whatever its marker tells senders.
bool agent_idle(ListenerState& state) {
    return !state.agent_reads_spool() && path_exists(state.watched().idle_marker);
}

/// A message from the spool as a drain hands it out, split into sender and body.
ReplyTo spooled_message(const SpoolRow& row) { return split_reply_to(reply_to_form(row.from_id, row.body)); }

ReplyTo received_message(const ReceivedFrame& frame) { return split_reply_to(frame.text); }

/// Wall clock minus steady clock: it changes only when the wall clock is set
/// (or slewed), so two readings apart tell a jump from time passing.
std::chrono::nanoseconds clock_offset(steady_clock::time_point steady, std::chrono::system_clock::time_point wall) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()) -
           std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch());
}

std::string count_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::string sender_text(std::string_view sender) { return sender.empty() ? "anonymous" : std::string(sender); }

/// Drops the frames whose senders gave up waiting: each has spooled its message
/// itself, so printing or spooling it here would show it twice.
void drop_abandoned(std::vector<ReceivedFrame>& frames) {
    std::erase_if(frames, [](const ReceivedFrame& frame) {
        if (!sender_gave_up(frame)) return false;
        trace_line("[TRACE] dropped a frame whose sender gave up waiting (it is in the spool)");
        return true;
    });
}

/// After a printed batch: the exit-after-batch listener leaves; otherwise the
/// agent counts as idle again.
StepOutcome finish_batch(ListenerState& state) {
    if (state.options.exit_after_batch) {
        close_and_mark_busy(endpoint(state));
        return ListenerEnd::return_to_caller();
    }
    state.spool_deadline.reset();
    set_idle_ready(state.id());
    return std::nullopt;
}

/// Hands spooled rows to the agent, its marker down meanwhile, and finishes the batch.
StepOutcome deliver_spooled(ListenerState& state, const std::vector<SpoolRow>& rows) {
    clear_idle_ready(state.id());
    std::vector<ReceivedFrame> none;
    if (Unprinted fate; !hand_over(state, rows, RowShape::reply_to_text, none, fate)) {
        return end_without_stdout(state, fate);
    }
    return finish_batch(state);
}

}  // namespace

const WatchedFiles& ListenerState::watched() {
    if (!watched_files) {
        watched_files = WatchedFiles{
            .idle_marker = spool_dir / ".idle-ready",
            .spool_db = spool_dir / "spool.db",
            .spool_wal = spool_dir / "spool.db-wal",
            .stop_file = stop_file_path(id(), qivery_dir),
            .notes = note_base ? note_files(*note_base, id()) : NoteFiles{},
        };
    }
    return *watched_files;
}

SpoolSession& ListenerState::turn_spool() {
    if (spool_session.perch_dir().native() != spool_dir.native()) spool_session = SpoolSession(spool_dir);
    return spool_session;
}

EventSink& ListenerState::sink() {
    if (!event_sink) event_sink = std::make_unique<StdoutSink>(options.id, options.psyche);
    return *event_sink;
}

milliseconds ListenerState::poll_interval() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
    return milliseconds(static_cast<milliseconds::rep>(std::min(options.poll_interval_ms, kMax)));
}

steady_clock::time_point saturating_add(steady_clock::time_point base, milliseconds amount) {
    auto room = std::chrono::duration_cast<milliseconds>(steady_clock::time_point::max() - base);
    if (amount >= room) {
        return steady_clock::time_point::max();
    }
    return base + amount;
}

ListenerEnd end_without_stdout(ListenerState& state, const Unprinted& fate) {
    // Nobody reads what the listener prints any more: whatever it holds waits in
    // the spool for the next listener, and this one leaves as a stop request
    // would have it leave.
    state.stdout_gone = true;
    trace_line("[TRACE] ending: stdout is gone (the agent stopped reading)");
    std::string text = "STDOUT-CLOSED:" + std::string(state.id()) + " (nobody reads the listener's output; " +
                       count_text(fate.kept) + " kept in the spool for the next listener";
    if (fate.lost > 0) text += ", " + count_text(fate.lost) + " lost: the spool refused them";
    print_warning(text + ")");
    remove_file_quietly(state.ready_file);
    if (state.listener) close_listener(*state.listener);
    print_status(kMarkStop, "TERMINATED:" + std::string(state.id()));
    return ListenerEnd::exit(0);
}

// The loop's shape: notice pulse changes, watch notes, honour deadlines and stop
// requests, look for a newer executable, wait (bounded) for one message, fire
// what fell due, and hand queued messages to an idle agent.
StepOutcome run_one_iteration(ListenerState& state) {
    // Whatever spool work the turn does shares one open, closed when it ends.
    struct CloseSpool {
        ListenerState& state;
        ~CloseSpool() { state.spool_session.close(); }
    } close_spool{state};
    reload_pulses_if_changed(state);
    if (auto end = watch_notes(state)) return end;
    if (auto end = check_deadlines(state)) return end;
    if (auto end = check_termination(state)) return end;
    if (auto end = maybe_handoff(state)) return end;
    if (auto end = wait_for_message(state)) return end;
    fire_due(state);
    return deliver_if_idle(state);
}

void run_wait_loop(ListenerState& state) {
    for (std::uint64_t turn = 1;; ++turn) {
        auto end = run_one_iteration(state);
        if (!end) {
            // Numbered, so that a watcher can tell that turns went by without anything
            // happening, rather than guessing from the time that passed.
            if (trace_enabled()) trace_line("[TRACE] turn " + std::to_string(turn) + " done");
            continue;
        }
        if (end->exit_code && state.options.ending == ListenerEnding::end_process) {
            platform::exit_process(*end->exit_code);
        }
        return;
    }
}

bool reload_pulses_if_changed(ListenerState& state) {
    auto stamp = platform::file_stamp(state.pulse_file);
    if (stamp == state.last_pulse_stamp) {
        return false;
    }
    trace_line("[POLL-DEBUG] mtime changed: " + debug_stamp(state.last_pulse_stamp) + " -> " + debug_stamp(stamp));
    auto loaded = load_pulse_file(state.pulse_file);
    trace_line("[POLL-DEBUG] loaded " + std::to_string(loaded.entries.size()) + " entries from pulse file");
    state.pulse_cache = std::move(loaded.entries);
    state.last_pulse_stamp = loaded.stamp ? loaded.stamp : stamp;
    return true;
}

StepOutcome watch_notes(ListenerState& state) {
    if (!state.note_base) {
        return std::nullopt;
    }
    auto code = handle_perch_notes(NoteContext{
        .id = state.id(),
        .files = state.watched().notes,
        .seen = state.seen_notes,
        .listener_start = state.started_at,
        .ready_file = state.ready_file,
        .listener = endpoint(state),
        .perch_dir = state.perch_dir,
        .cache = &state.note_scan,
    });
    if (code) {
        trace_line("[TRACE] ending: signoff note");
        return ListenerEnd::exit(*code);
    }
    return std::nullopt;
}

StepOutcome check_deadlines(ListenerState& state) {
    if (auto end = check_wake_deadline(state)) return end;
    return check_spool_deadline(state);
}

StepOutcome check_wake_deadline(ListenerState& state) {
    if (!state.wake_deadline || steady_clock::now() < *state.wake_deadline) {
        return std::nullopt;
    }
    trace_line("[TRACE] ending: wake timeout");
    auto timestamp = local_timestamp();
    clear_idle_ready(state.id());
    close_and_mark_busy(endpoint(state));
    write_stdout_line("PULSE_TRIGGER (" + timestamp + ")");
    return ListenerEnd::exit(0);
}

StepOutcome check_spool_deadline(ListenerState& state) {
    if (!state.spool_deadline) {
        return std::nullopt;
    }
    if (agent_idle(state)) {
        state.spool_deadline.reset();
        return std::nullopt;
    }
    // An unreadable spool may still hold messages, so it keeps the deadline armed.
    auto pending = state.turn_spool().count_pending().value_or(1);
    if (pending == 0) {
        state.spool_deadline.reset();
        return std::nullopt;
    }
    if (steady_clock::now() < *state.spool_deadline) {
        return std::nullopt;
    }
    print_status(kMarkOk, "TIMEOUT:" + std::string(state.id()) + " (5m spool timeout, delivering)");
    auto rows = pending_for_agent(state);
    if (!rows) {
        if (state.options.exit_after_batch) {
            clear_idle_ready(state.id());
            close_and_mark_busy(endpoint(state));
            return ListenerEnd::return_to_caller();
        }
        state.spool_deadline.reset();
        return std::nullopt;
    }
    return deliver_spooled(state, *rows);
}

StepOutcome check_termination(ListenerState& state) {
    auto code = check_termination(TerminationContext{
        .id = state.id(),
        .flag = *state.terminate,
        .ready_file = state.ready_file,
        .stop_file = state.watched().stop_file,
        .listener = endpoint(state),
    });
    if (code) {
        return ListenerEnd::exit(*code);
    }
    return std::nullopt;
}

StepOutcome maybe_handoff(ListenerState& state) {
    if (state.agent_reads_spool()) return std::nullopt;
    auto target = handoff_available(state.plugin_list);
    if (!target) {
        return std::nullopt;
    }
    trace_line("[TRACE] ending: hand-off to " + display_path(*target));
    state.spool_session.close();
    auto code = run_handoff(
        HandoffContext{
            .id = state.id(),
            .live = state.options.live,
            .psyche = state.options.psyche,
            .ready_file = state.ready_file,
            .listener = endpoint(state),
            .claim = state.claim ? &*state.claim : nullptr,
        },
        std::move(*target));
    return ListenerEnd::exit(code);
}

steady_clock::time_point wait_deadline(steady_clock::time_point now, milliseconds poll_interval,
                                       std::optional<std::int64_t> next_epoch,
                                       std::chrono::system_clock::time_point wall_now) {
    auto deadline = saturating_add(now, poll_interval);
    if (next_epoch) {
        // The pulse fires in the first turn whose now_secs reaches its epoch, so the
        // wait ends when that second begins, not a whole poll interval later.
        constexpr auto kMaxSecs = std::numeric_limits<milliseconds::rep>::max() / 1000 - 1;
        auto epoch = std::clamp<std::int64_t>(*next_epoch, -kMaxSecs, kMaxSecs);
        auto wall_ms = std::chrono::duration_cast<milliseconds>(wall_now.time_since_epoch()).count();
        auto due_ms = epoch * 1000;
        // Round up: waking a moment early would find the pulse not yet due.
        auto ahead = due_ms > wall_ms ? due_ms - wall_ms : 0;
        deadline = std::min(deadline, saturating_add(now, milliseconds(ahead)));
    }
    return deadline;
}

StepOutcome wait_for_message(ListenerState& state) {
    // A pulse already due (its second began while the last wait was ending, or
    // another process scheduled it in the past) ends the wait at once; only the
    // still-future ones would let it run a whole interval first.
    auto next = earliest_epoch(state.pulse_cache);
    auto now = steady_clock::now();
    auto deadline = wait_deadline(now, state.poll_interval(), next, std::chrono::system_clock::now());
    if (trace_enabled()) {
        trace_line("[POLL-DEBUG] deadline: next_epoch=" + debug_epoch(next) +
                   ", now=" + debug_instant(steady_clock::now()));
    }
    // Each sender learns that its frame was taken only from the acknowledgement
    // byte, written once the frame is printed or in the spool: should this process
    // die before, the system closes the connection without it (in order, under
    // Wine) and the sender spools the message itself (at worst printed twice,
    // never lost).
    state.spool_session.close();
    auto frames = accept_messages(endpoint(state), deadline);
    if (frames.empty()) return std::nullopt;
    return handle_received_messages(state, frames);
}

bool keep_received(ListenerState& state, ReceivedFrame& frame, bool may_print) {
    auto message = received_message(frame);
    auto kept = state.turn_spool().enqueue(message.sender, message.body);
    if (kept) {
        if (trace_enabled()) trace_line("[TRACE] spooled a message from " + sender_text(message.sender));
        acknowledge(frame);
        state.sink().arrived();
        return true;
    }
    // Its sender may have given up already, or never waits: a spool that refuses
    // the message must not lose it, so the agent gets it now, busy or not.
    if (may_print) {
        print_warning("SPOOL-FAILED:" + std::string(state.id()) + " (" + kept.error().message +
                      "; printing the message at once)");
        const Delivered now{message.sender, message.body};
        if (state.sink().hand_over(std::span(&now, 1)) == 1) {
            trace_line("[TRACE] delivered a message from " + sender_text(message.sender) +
                       " that the spool refused");
            acknowledge(frame);
            return true;
        }
    }
    print_warning("LOST:" + std::string(state.id()) + " (a message from " + sender_text(message.sender) +
                  " could be neither spooled nor printed: " + kept.error().message +
                  "; it is not acknowledged, so a sender still waiting keeps it)");
    return false;
}

bool hand_over(ListenerState& state, const std::vector<SpoolRow>& rows, RowShape shape,
               std::vector<ReceivedFrame>& frames, Unprinted& fate) {
    // The last look before printing: a sender that has given up meanwhile put its
    // message in the spool. (One that gives up after this look may see it twice.)
    drop_abandoned(frames);
    // Reserved up front: the batch views into these strings.
    std::vector<ReplyTo> reshaped;
    reshaped.reserve(shape == RowShape::as_stored ? 0 : rows.size());
    std::vector<Delivered> batch;
    batch.reserve(rows.size() + frames.size());
    for (const auto& row : rows) {
        if (shape == RowShape::as_stored) {
            batch.push_back({row.from_id, row.body});
        } else {
            const auto& message = reshaped.emplace_back(spooled_message(row));
            batch.push_back({message.sender, message.body});
        }
    }
    for (const auto& frame : frames) {
        auto [sender, body] = split_reply_to_view(frame.text);
        batch.push_back({sender, body});
    }

    const std::size_t taken = batch.empty() ? 0 : state.sink().hand_over(batch);
    const std::size_t rows_taken = std::min(taken, rows.size());
    if (rows_taken > 0) {
        std::vector<std::int64_t> ids;
        ids.reserve(rows_taken);
        for (std::size_t i = 0; i < rows_taken; ++i) ids.push_back(rows[i].id);
        if (auto marked = state.turn_spool().mark_delivered(ids); !marked) {
            trace_line("[TRACE] could not mark " + count_text(ids.size()) + " delivered: " + marked.error().message);
            state.handed_unmarked.insert(state.handed_unmarked.end(), ids.begin(), ids.end());
        }
    }
    const std::size_t frames_taken = taken - rows_taken;
    if (trace_enabled()) {
        for (std::size_t i = 0; i < taken; ++i) {
            trace_line(std::string(i < rows_taken ? "[TRACE] delivered a spooled message from "
                                                  : "[TRACE] delivered a message from ") +
                       sender_text(batch[i].sender));
        }
    }
    if (taken == batch.size()) return true;
    // The agent takes nothing more: the rows left are still pending, and what
    // arrived now joins them.
    fate.kept += rows.size() - rows_taken;
    for (std::size_t i = frames_taken; i < frames.size(); ++i) {
        (keep_received(state, frames[i], false) ? fate.kept : fate.lost) += 1;
    }
    frames.resize(frames_taken);
    return false;
}

SpoolResult<std::vector<SpoolRow>> pending_for_agent(ListenerState& state) {
    auto& spool = state.turn_spool();
    if (!state.handed_unmarked.empty() && spool.mark_delivered(state.handed_unmarked)) {
        state.handed_unmarked.clear();
    }
    auto rows = spool.pending_rows();
    if (rows && !state.handed_unmarked.empty()) {
        std::erase_if(*rows,
                      [&](const SpoolRow& row) { return std::ranges::count(state.handed_unmarked, row.id) > 0; });
    }
    return rows;
}

StepOutcome handle_received_messages(ListenerState& state, std::vector<ReceivedFrame>& frames) {
    drop_abandoned(frames);
    if (frames.empty()) return std::nullopt;
    if (state.agent_reads_spool()) {
        // Everything waits in the spool for the agent to ask; a frame the spool
        // refuses goes unacknowledged, so that a sender still waiting keeps it.
        for (auto& frame : frames) static_cast<void>(keep_received(state, frame, false));
        return std::nullopt;
    }
    if (!agent_idle(state)) {
        for (auto& frame : frames) {
            if (!keep_received(state, frame, true)) {
                // Printing failed too: nobody reads stdout any more.
                return end_without_stdout(state, Unprinted{.kept = 0, .lost = 1});
            }
        }
        if (!state.spool_deadline) state.spool_deadline = saturating_add(steady_clock::now(), kSpoolTimeout);
        return std::nullopt;
    }
    auto queued = pending_unless_quiet(state).value_or(std::vector<SpoolRow>{});
    clear_idle_ready(state.id());
    // An exit-after-batch listener ends after its first batch: the queued messages
    // and the first frame. What else came waits in the spool for the next listener.
    std::vector<ReceivedFrame> batch;
    std::size_t in_batch = state.options.exit_after_batch ? 1 : frames.size();
    for (std::size_t i = 0; i < in_batch; ++i) batch.push_back(std::move(frames[i]));
    if (Unprinted fate; !hand_over(state, queued, RowShape::reply_to_text, batch, fate)) {
        for (auto& frame : batch) acknowledge(frame);
        for (std::size_t i = in_batch; i < frames.size(); ++i) {
            (keep_received(state, frames[i], false) ? fate.kept : fate.lost) += 1;
        }
        return end_without_stdout(state, fate);
    }
    if (state.options.exit_after_batch) {
        for (auto& frame : batch) acknowledge(frame);
        for (std::size_t i = in_batch; i < frames.size(); ++i) static_cast<void>(keep_received(state, frames[i], true));
        close_and_mark_busy(endpoint(state));
        return ListenerEnd::return_to_caller();
    }
    set_idle_ready(state.id());
    for (auto& frame : batch) acknowledge(frame);
    return std::nullopt;
}

void fire_due(ListenerState& state) {
    if (trace_enabled()) {
        trace_line("[POLL-DEBUG] calling drain_due_into_cache with " + std::to_string(state.pulse_cache.size()) +
                   " entries");
    }
    auto& spool = state.turn_spool();
    if (auto written = drain_due_into_cache(state.pulse_cache, state.id(), state.pulse_file, &spool)) {
        state.last_pulse_stamp = written;
        state.sink().arrived();
    }
}

SpoolStamps spool_stamps(const WatchedFiles& files) {
    return SpoolStamps{platform::file_stamp(files.spool_db), platform::file_stamp(files.spool_wal)};
}

bool spool_stamps_settled(const SpoolStamps& stamps, std::chrono::system_clock::time_point now) {
    return (!stamps.database || platform::stamp_settled(*stamps.database, now)) &&
           (!stamps.wal || platform::stamp_settled(*stamps.wal, now));
}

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
    if (state.quiet_spool == stamps && now - state.quiet_spool_checked < kQuietSpoolRecheck &&
        std::chrono::abs(offset - state.quiet_spool_clock_offset) < kWallClockJump) {
        return std::vector<SpoolRow>{};
    }
    state.quiet_spool.reset();
    auto rows = pending_for_agent(state);
    auto wall = std::chrono::system_clock::now();
    if (rows && rows->empty() && spool_stamps_settled(stamps, wall)) {
        state.quiet_spool = stamps;
        state.quiet_spool_checked = now;
        state.quiet_spool_clock_offset = offset;
    }
    return rows;
}

StepOutcome deliver_if_idle(ListenerState& state) {
    if (!agent_idle(state)) {
        // Rows that another process put in the spool while the agent is busy (a
        // forwarded note, a sender whose wait ran out) are held no longer than a
        // message this listener spooled itself.
        if (!state.spool_deadline && !state.agent_reads_spool()) {
            if (auto rows = pending_unless_quiet(state); rows && !rows->empty()) {
                state.spool_deadline = saturating_add(steady_clock::now(), kSpoolTimeout);
            }
        }
        return std::nullopt;
    }
    auto rows = pending_unless_quiet(state);
    if (!rows) {
        return std::nullopt;
    }
    if (rows->empty()) {
        state.spool_deadline.reset();
        return std::nullopt;
    }
    return deliver_spooled(state, *rows);
}

std::string drain_sender_list(const std::vector<TimedMessage>& messages) {
    std::set<std::string> senders;  // std::string orders by unsigned bytes
    for (const auto& message : messages) {
        if (!message.from_id.empty()) {
            senders.insert(message.from_id);
        }
    }
    if (senders.empty()) {
        return "anonymous";
    }
    std::string joined;
    for (const auto& sender : senders) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += sender;
    }
    return joined;
}

std::string drain_line(const std::vector<TimedMessage>& messages) {
    return "DRAIN:" + std::to_string(messages.size()) + " queued messages (senders: " + drain_sender_list(messages) +
           ")";
}

}  // namespace qiv
