/*
 * Hands over, once at start-up, the messages that waited in the spool, and words the status line
 * that announces them. The agent is marked busy and its idle marker cleared before anything is
 * printed; the rows then take the same hand_over path as later deliveries.
 */
#include "listener/backlog.h"

#include <set>

#include "listener/delivery.h"
#include "listener/registration.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "perch/info_record.h"

namespace qiv {

bool deliver_startup_backlog(ListenerState& state) {
    // An agent that reads the spool itself finds the backlog there when it asks.
    if (!state.sink().takes_backlog_at_start()) return false;
    auto rows = pending_for_agent(state);
    // A spool that cannot be read is treated like an empty one: the listener carries on without a
    // backlog.
    if (!rows || rows->empty()) {
        state.spool_session.close();
        return false;
    }
    std::vector<TimedMessage> messages;
    messages.reserve(rows->size());
    for (const auto& row : *rows) messages.push_back(TimedMessage{row.from_id, row.body, row.created_at});
    mark_busy(info_json_in(state.perch_dir));
    clear_idle_ready(state.id());
    // A single message goes out without the DRAIN line.
    if (messages.size() > 1) {
        print_status(kMarkOk, drain_line(messages));
    }
    std::vector<ReceivedFrame> none;
    Unprinted fate;
    const bool whole = hand_over(state, *rows, RowShape::as_stored, none, fate);
    state.spool_session.close();
    if (!whole) {
        end_without_stdout(state, fate);
        return true;
    }
    return state.options.exit_after_batch;
}

std::string drain_sender_list(const std::vector<TimedMessage>& messages) {
    // The set also removes duplicates: senders b, a, b and an empty one give "a, b", while
    // drain_line still counts 4 messages.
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
