// Sending a message: to the target's listener when it takes the frame, else into
// the target's spool; a message for another machine into the relay's outbox.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "store/pair_budget.h"
#include "wire/frame_codec.h"

namespace qiv {

/// Where deliver_message left a message.
enum class SendRoute {
    direct,   // acknowledged by the target's registered listener (printed or in its spool)
    spooled,  // stored in the target's spool for its listener to deliver later
    outbox,   // MACHINE:PERCH: stored in the relay's outbox for another machine
    refused,  // invalid target or sender id; nothing was touched
    lost,     // neither path took it: the spool write failed too
};

/// What the sender can tell about a message that went direct or into the spool.
/// Callers switch over every reason: a new one is a compile-time error there.
enum class SendReason {
    shown,        // direct, the agent idle (its .idle-ready marker there before and after): printed at once
    held,         // direct, the agent busy: printed when the marker returns, or after the 5-minute release
    no_listener,  // spooled: no listener is registered, or its port refused the connection
    no_answer,    // spooled: the listener took the connection but did not confirm within kSendConfirmTimeout
    not_taken,    // spooled: the listener closed or reset the connection without its acknowledgement (it
                  // dropped the frame or ended, or it is of a release that sends none)
    too_large,    // spooled: the frame would exceed kMaxFrameBytes; the body is kept whole
    port_held_by_another_user,  // spooled: the registered port's listening socket is not ours (or its
                                // owner could not be named): nothing was written to it
    throttled,  // spooled, held: the sender is over its budget for this target (SendOutcome::throttle says
                // until when); nothing went over the wire
};

struct SendOutcome {
    SendRoute route = SendRoute::direct;
    SendReason reason = SendReason::shown;  // for direct and spooled
    std::string error;                      // why, for refused and lost; for port_held_by_another_user, whose it is
    std::size_t frame_bytes = 0;            // the frame text's size, for too_large
    std::string address;                    // the registered address, when one was tried
    Throttle throttle;                      // for throttled: the pair's count and the release
    std::string warning;                    // the home's settings could not be used (the defaults were)
};

/// Who vouches for the sender id. A local sender is a perch id; only the relay,
/// handing on a message from another machine, gives MACHINE:PERCH.
enum class SenderScope { local, relayed };

/// The sender a person uses; a person's messages never wait for a budget.
inline constexpr std::string_view kHumanSender = "human";

/// Whether messages from `sender` count against a pair budget: anonymous ones
/// and the person's never do.
inline bool counts_against_budget(std::string_view sender) { return !sender.empty() && sender != kHumanSender; }

/// Delivers to the target's registered listener, else into the target's spool.
/// First, a message from a perch (local or MACHINE:PERCH, not `human` or
/// anonymous) over the pair budget of the home's settings is stored in the
/// target's spool held until its release (route spooled, reason throttled),
/// without contacting the listener.
/// A target MACHINE:PERCH goes into the relay's outbox instead (route outbox).
/// Delivered means confirmed: the frame was written and the listener answered with
/// kAcknowledgement (which it writes only once the frame is printed or in its spool).
/// A close without it, a reset, a refusal or no answer within kSendConfirmTimeout
/// sends the message to the spool instead, so a frame nobody took is never lost (a
/// listener that took it but could not say so shows it twice); so does a body too large
/// for a frame, without connecting. Before a byte is written, the port's listening
/// socket must belong to this process's user: another user's listener (a port left
/// by a dead listener can be taken by anyone) gets nothing, and the message is
/// spooled instead. Removes a registry row whose port refuses, or is held by another
/// user, and whose process is gone, only while the row is still the one it read (a
/// listener that started meanwhile keeps its fresh row). An invalid target id, or a non-empty sender that
/// is not a valid perch id, is refused with
/// validate_perch_id's text before anything is touched.
/// An `urgent` message is printed to a busy agent at once (and first when a
/// listener starts); taken by the listener it counts as shown. It is not carried to
/// another machine: MACHINE:PERCH is refused.
SendOutcome deliver_message(std::string_view target, std::string_view sender, std::string_view body,
                            SenderScope scope = SenderScope::local, bool urgent = false);

/// deliver_message for callers that only need to know whether it failed: the
/// refusal or the spool's error.
std::expected<void, std::string> send_message(std::string_view target, std::string_view sender,
                                              std::string_view body);

}  // namespace qiv
