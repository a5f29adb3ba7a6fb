// Where a listener hands the messages it delivers: its agent's stdout, as event
// lines (events.h), or, for an MCP session that listens for its perch, the
// session's inbox, which its agent reads from the spool through tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qiv {

/// One message on its way to the agent: the sender as split off the delivered text.
/// Views into the listener's own copy, valid for the hand_over call that gets them:
/// a large body is not copied again on its way out.
struct Delivered {
    std::string_view sender;
    std::string_view body;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    /// Hands the messages to the agent, in order. Returns how many were handed over
    /// whole; fewer than all means the agent takes nothing more (its reader has
    /// gone) and the rest were not handed over. Called on the listener's thread.
    virtual std::size_t hand_over(std::span<const Delivered> messages) = 0;

    /// True for an agent that takes its messages from the spool itself (an MCP
    /// session's inbox tools, which mark what they hand out once their answer is
    /// written). Its listener keeps everything that arrives in the spool, never
    /// calls hand_over, never releases held messages after the spool timeout (an
    /// agent that only asks cannot be pushed to), never hands the perch over to
    /// another executable (the child would write to the session's stdout), and
    /// leaves the idle marker to the agent.
    virtual bool reads_spool() const { return false; }
    /// For a spool-reading agent: the listener is up (perch claimed, endpoint
    /// registered, overdue pulses fired) and enters its loop. Listener's thread.
    virtual void listening() {}
    /// For a spool-reading agent: something entered the spool (a received message
    /// kept, a pulse fired). Listener's thread; must not block.
    virtual void arrived() {}
};

/// The agent's stdout, as event lines (emit_events).
class StdoutSink final : public EventSink {
public:
    /// `pause_per_message` slows the hand-over on purpose, for tests that need a
    /// listener lagging behind its senders; zero otherwise.
    StdoutSink(std::string own_id, bool psyche, std::chrono::milliseconds pause_per_message = {})
        : own_id_(std::move(own_id)), psyche_(psyche), pause_(pause_per_message) {}
    std::size_t hand_over(std::span<const Delivered> messages) override;

private:
    std::string own_id_;
    bool psyche_;
    std::chrono::milliseconds pause_;
};

}  // namespace qiv
