#include "listener/wait_loop.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "listener/deadlines.h"
#include "listener/delivery.h"
#include "listener/event_parse.h"
#include "listener/event_writer.h"
#include "listener/handoff.h"
#include "listener/history.h"
#include "listener/notes.h"
#include "listener/spool_watch.h"
#include "listener/status_lines.h"
#include "listener/stop_requests.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/timestamp.h"

namespace qiv {
namespace {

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

}  // namespace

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
        // Whatever way it ends, the history of what it printed is written first.
        write_history(state);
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
    if (state.agent_idle()) {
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
    if (!state.sink().may_hand_off()) return std::nullopt;
    auto target = handoff_available(state.plugin_list);
    if (!target) {
        return std::nullopt;
    }
    trace_line("[TRACE] ending: hand-off to " + display_path(*target));
    write_history(state);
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

StepOutcome wait_for_message(ListenerState& state) {
    // A pulse already due (its second began while the last wait was ending, or
    // another process scheduled it in the past) ends the wait at once; only the
    // still-future ones would let it run a whole interval first.
    auto next = earliest_epoch(state.pulse_cache);
    // A held message's release ends the wait too; one already due does not (a busy
    // agent leaves it waiting, and the wait must not turn into a spin).
    if (state.next_release && *state.next_release > wall_clock_secs() && (!next || *state.next_release < *next)) {
        next = state.next_release;
    }
    auto now = steady_clock::now();
    write_history_if_due(state, now);
    auto deadline = wait_deadline(now, state.poll_interval(), next, std::chrono::system_clock::now());
    if (auto history = history_due(state.history)) deadline = std::min(deadline, *history);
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

StepOutcome deliver_if_idle(ListenerState& state) {
    if (!state.agent_idle()) {
        std::optional<bool> others_waiting;
        if (auto end = deliver_urgent_held(state, others_waiting)) return end;
        // Rows that another process put in the spool while the agent is busy (a
        // forwarded note, a sender whose wait ran out) are held no longer than a
        // message this listener spooled itself.
        if (!state.spool_deadline && state.sink().releases_after_timeout()) {
            if (!others_waiting) {
                auto rows = pending_unless_quiet(state);
                others_waiting = rows && !rows->empty();
            }
            if (*others_waiting) state.spool_deadline = saturating_add(steady_clock::now(), kSpoolTimeout);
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

}  // namespace qiv
