#include "listener/delivery.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "listener/deadlines.h"
#include "listener/event_parse.h"
#include "listener/event_writer.h"
#include "listener/history.h"
#include "listener/registration.h"
#include "listener/spool_watch.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "platform/console.h"
#include "wire/frame_codec.h"

namespace qiv {
namespace {

using std::chrono::steady_clock;

AgentListener& endpoint(ListenerState& state) { return *state.listener; }

/// A message from the spool as a drain hands it out, split into sender and body.
ReplyTo spooled_message(const SpoolRow& row) { return split_reply_to(reply_to_form(row.from_id, row.body)); }

ReplyTo received_message(const ReceivedFrame& frame) { return split_reply_to(frame.text); }

/// A spooled row keeps the wire's mark at the head of its body.
bool row_is_urgent(const SpoolRow& row) { return row.body.starts_with(kUrgentLine); }

bool frame_is_urgent(const ReceivedFrame& frame) {
    auto body = split_reply_to_view(frame.text).body;
    return take_urgent_mark(body);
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

/// The agent busy: every frame waits in the spool. Where the sink may print a
/// message the spool refuses, a frame that could be neither kept nor printed ends
/// the listener (nobody reads stdout any more); elsewhere it goes unacknowledged,
/// so that a sender still waiting keeps it.
StepOutcome keep_for_later(ListenerState& state, std::vector<ReceivedFrame>& frames) {
    const bool may_print = state.sink().may_print_at_once();
    for (auto& frame : frames) {
        if (!keep_received(state, frame, may_print) && may_print) {
            return end_without_stdout(state, Unprinted{.kept = 0, .lost = 1});
        }
    }
    if (state.sink().releases_after_timeout() && !state.spool_deadline) {
        state.spool_deadline = saturating_add(steady_clock::now(), kSpoolTimeout);
    }
    return std::nullopt;
}

/// The agent busy: urgent frames are printed at once all the same (its marker
/// left as the agent has it) and taken out of `frames`; the rest is left for the
/// caller to keep. An agent that takes its messages from the spool itself finds
/// them there, marked, like the others.
StepOutcome print_urgent_now(ListenerState& state, std::vector<ReceivedFrame>& frames) {
    if (!state.sink().may_print_at_once()) return std::nullopt;
    std::vector<ReceivedFrame> urgent;
    std::vector<ReceivedFrame> rest;
    for (auto& frame : frames) (frame_is_urgent(frame) ? urgent : rest).push_back(std::move(frame));
    frames = std::move(rest);
    if (urgent.empty()) return std::nullopt;
    const std::vector<SpoolRow> none;
    if (Unprinted fate; !hand_over(state, none, RowShape::reply_to_text, urgent, fate)) {
        for (auto& frame : urgent) acknowledge(frame);
        for (auto& frame : frames) (keep_received(state, frame, false) ? fate.kept : fate.lost) += 1;
        return end_without_stdout(state, fate);
    }
    for (auto& frame : urgent) acknowledge(frame);
    keep_in_history(state, urgent);
    if (state.options.exit_after_batch) {
        // Its one batch went out: what else came waits in the spool, as it would
        // behind any first batch.
        for (auto& frame : frames) static_cast<void>(keep_received(state, frame, true));
        frames.clear();
        close_and_mark_busy(endpoint(state));
        return ListenerEnd::return_to_caller();
    }
    return std::nullopt;
}

}  // namespace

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

StepOutcome deliver_spooled(ListenerState& state, const std::vector<SpoolRow>& rows) {
    clear_idle_ready(state.id());
    std::vector<ReceivedFrame> none;
    if (Unprinted fate; !hand_over(state, rows, RowShape::reply_to_text, none, fate)) {
        return end_without_stdout(state, fate);
    }
    return finish_batch(state);
}

bool keep_received(ListenerState& state, ReceivedFrame& frame, bool may_print) {
    auto message = received_message(frame);
    std::string_view body = message.body;
    auto kept = state.turn_spool().enqueue(message.sender, body);  // the mark kept with it
    const bool urgent = take_urgent_mark(body);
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
        const EventMessage now{message.sender, body, urgent};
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
    std::vector<EventMessage> batch;
    batch.reserve(rows.size() + frames.size());
    for (const auto& row : rows) {
        std::string_view sender = row.from_id;
        std::string_view body = row.body;
        if (shape == RowShape::reply_to_text) {
            const auto& message = reshaped.emplace_back(spooled_message(row));
            sender = message.sender;
            body = message.body;
        }
        const bool marked = take_urgent_mark(body);
        batch.push_back({sender, body, marked});
    }
    for (const auto& frame : frames) {
        auto [sender, body] = split_reply_to_view(frame.text);
        const bool urgent = take_urgent_mark(body);
        batch.push_back({sender, body, urgent});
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
    if (rows) {
        // An unreadable answer keeps the last one: waking for nothing costs a turn.
        if (auto next = spool.next_release()) state.next_release = *next;
    }
    if (rows && !state.handed_unmarked.empty()) {
        std::erase_if(*rows,
                      [&](const SpoolRow& row) { return std::ranges::count(state.handed_unmarked, row.id) > 0; });
    }
    // Urgent ones first, each side in arrival order.
    if (rows) std::ranges::stable_partition(*rows, row_is_urgent);
    return rows;
}

StepOutcome deliver_urgent_held(ListenerState& state, std::optional<bool>& others_waiting) {
    others_waiting.reset();
    if (!state.sink().may_print_at_once()) return std::nullopt;
    // Only a spool whose files changed can hold a new urgent row; stamps that had
    // not settled when read prove nothing, so they are looked at again.
    const auto stamps = spool_stamps(state.watched());
    if (state.urgent_looked == stamps) return std::nullopt;
    state.urgent_looked.reset();
    auto rows = pending_unless_quiet(state);
    if (!rows) return std::nullopt;
    if (spool_stamps_settled(stamps, std::chrono::system_clock::now())) state.urgent_looked = stamps;
    // Urgent rows come first: whatever follows them waits for the agent.
    const auto ordinary = std::ranges::find_if_not(*rows, row_is_urgent);
    others_waiting = ordinary != rows->end();
    rows->erase(ordinary, rows->end());
    if (rows->empty()) return std::nullopt;
    std::vector<ReceivedFrame> none;
    if (Unprinted fate; !hand_over(state, *rows, RowShape::reply_to_text, none, fate)) {
        return end_without_stdout(state, fate);
    }
    if (state.options.exit_after_batch) {
        close_and_mark_busy(endpoint(state));
        return ListenerEnd::return_to_caller();
    }
    return std::nullopt;
}

StepOutcome handle_received_messages(ListenerState& state, std::vector<ReceivedFrame>& frames) {
    drop_abandoned(frames);
    if (frames.empty()) return std::nullopt;
    if (!state.agent_idle()) {
        if (auto end = print_urgent_now(state, frames)) return end;
        return keep_for_later(state, frames);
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
        keep_in_history(state, batch);
        for (std::size_t i = in_batch; i < frames.size(); ++i) static_cast<void>(keep_received(state, frames[i], true));
        close_and_mark_busy(endpoint(state));
        return ListenerEnd::return_to_caller();
    }
    set_idle_ready(state.id());
    for (auto& frame : batch) acknowledge(frame);
    keep_in_history(state, batch);
    return std::nullopt;
}

}  // namespace qiv
