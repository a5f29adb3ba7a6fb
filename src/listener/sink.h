// Where a listener hands the messages it delivers: its agent's stdout, as event
// lines (event_writer.h), or, for an MCP session that listens for its perch, the
// session's inbox, which its agent reads from the spool through tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "listener/event_writer.h"

namespace qiv {

/// A message on its way to the agent is an EventMessage, the sender as split off
/// the delivered text: views into the listener's own copy, valid for the
/// hand_over call that gets them, so a large body is not copied again on its way out.

/// What the loop needs of the agent's side. The defaults are those of an agent that
/// is handed its messages (StdoutSink); the inbox of an MCP session, whose agent
/// takes its messages from the spool itself through tools that mark what they hand
/// out once their answer is written, answers otherwise.
class EventSink {
public:
    virtual ~EventSink() = default;
    /// Hands the messages to the agent, in order. Returns how many were handed over
    /// whole; fewer than all means the agent takes nothing more (its reader has
    /// gone) and the rest were not handed over. Called on the listener's thread.
    virtual std::size_t hand_over(std::span<const EventMessage> messages) = 0;

    /// Whether the agent waits for messages now, so that the loop hands them over
    /// instead of keeping them: its marker `idle_marker` is up. An agent that is
    /// never handed anything is always busy for the loop, whatever its marker tells
    /// senders.
    virtual bool is_idle(const std::filesystem::path& idle_marker) const;
    /// Whether the spool's start-up backlog is handed over before the loop starts.
    virtual bool takes_backlog_at_start() const { return true; }
    /// Whether a message that the spool refuses while the agent is busy is handed
    /// over at once (and the listener ends when that fails too). Otherwise it goes
    /// unacknowledged, so that a sender still waiting keeps it.
    virtual bool may_print_at_once() const { return true; }
    /// Whether messages held for a busy agent are handed over after kSpoolTimeout
    /// (an agent that only asks cannot be pushed to).
    virtual bool releases_after_timeout() const { return true; }
    /// Whether the perch may go over to a newer installed executable (a child
    /// started for it would write to this process's stdout).
    virtual bool may_hand_off() const { return true; }
    /// The command that started this listener with --force, for the DUPLICATE
    /// hint; `shown_id` is the id as the hint quotes it.
    virtual std::string force_command(std::string_view shown_id) const;

    /// The endpoint is registered: the marker starts as the agent's side has it.
    /// An agent handed its messages is waiting; one that asks sets the marker
    /// itself while it waits, and one left behind by a session that was killed
    /// would tell senders it is waiting now. Listener's thread.
    virtual void bound(std::string_view id);
    /// The listener is up (perch claimed, endpoint registered, overdue pulses fired)
    /// and enters its loop. Listener's thread.
    virtual void listening() {}
    /// Something entered the spool (a received message kept, a pulse fired).
    /// Listener's thread; must not block.
    virtual void arrived() {}
};

/// The agent's stdout, as event lines (emit_events).
class StdoutSink final : public EventSink {
public:
    /// `pause_per_message` slows the hand-over on purpose, for tests that need a
    /// listener lagging behind its senders; zero otherwise.
    StdoutSink(std::string own_id, bool psyche, std::chrono::milliseconds pause_per_message = {})
        : own_id_(std::move(own_id)), psyche_(psyche), pause_(pause_per_message) {}
    std::size_t hand_over(std::span<const EventMessage> messages) override;

private:
    std::string own_id_;
    bool psyche_;
    std::chrono::milliseconds pause_;
};

}  // namespace qiv
