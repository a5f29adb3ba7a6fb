// What queued up while no listener ran, delivered once at start-up.
#pragma once

#include <string>
#include <vector>

#include "listener/listener_state.h"
#include "store/spool.h"

namespace qiv {

/// Prints what queued up while no listener ran. True when the listener is to end
/// after this batch: an exit-after-batch listener, or one whose stdout refused a
/// line (what it could not print stays in the spool, for the next listener).
bool deliver_startup_backlog(ListenerState& state);

/// "DRAIN:{} queued messages (senders: {})" for a start-up batch.
std::string drain_line(const std::vector<TimedMessage>& messages);

/// The distinct non-empty senders in ascending byte order, joined by ", ";
/// "anonymous" when there is none.
std::string drain_sender_list(const std::vector<TimedMessage>& messages);

}  // namespace qiv
