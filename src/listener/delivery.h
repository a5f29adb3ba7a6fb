// Delivery: how messages reach the agent (hand over), wait for it in the spool
// (keep), and how their senders learn it (acknowledge, once either is done).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "listener/listener_state.h"
#include "store/spool.h"
#include "wire/endpoint.h"

namespace qiv {

/// What became of the messages of a batch that stdout refused.
struct Unprinted {
    std::size_t kept = 0;  // in the spool, for the next listener
    std::size_t lost = 0;  // the spool refused them too
};

/// How a spooled row becomes a message: the start-up backlog hands over sender
/// and body as stored; the loop's drains hand over the drained reply-to text, split
/// again (which, among other things, drops a body's trailing line feeds).
enum class RowShape { as_stored, reply_to_text };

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

/// Hands spooled rows to the agent, its marker down meanwhile, and finishes the
/// batch: the exit-after-batch listener leaves, any other counts as idle again.
StepOutcome deliver_spooled(ListenerState& state, const std::vector<SpoolRow>& rows);

/// The agent busy: the urgent rows that someone put in the spool meanwhile (a
/// sender whose listener did not answer) are handed over at once, the agent's
/// marker left as it is. Reads the spool only when its files changed; when it
/// did, `others_waiting` says whether ordinary rows wait there too (else it is
/// left empty), so that the turn need not read the spool again to know.
StepOutcome deliver_urgent_held(ListenerState& state, std::optional<bool>& others_waiting);

/// The spool's pending rows for the agent, urgent ones first, less those already handed over but not
/// yet marked (whose marking is tried again first). Marks nothing.
SpoolResult<std::vector<SpoolRow>> pending_for_agent(ListenerState& state);

/// The agent's stdout refused an event line: says so on stderr, then ends the
/// listener as a termination does (ready file, registry row, TERMINATED, 0).
ListenerEnd end_without_stdout(ListenerState& state, const Unprinted& fate);

}  // namespace qiv
