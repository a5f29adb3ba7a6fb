// The inbox of an MCP session that listens for its perch (qiv mcp --as ID): what
// read_messages and wait_for_messages take their messages from.
//
// The session's listener keeps everything that arrives in the perch's spool (an
// agent that only asks cannot be pushed to) and says so (arrived); the inbox tools
// take the pending rows and hand them out in their answer. Rows count as delivered
// once that answer has been written whole, and are marked a moment later: the
// protocol lets a client's cancellation cross an answer already on its way, and
// says the client then drops the answer, so the rows of an answer cancelled within
// kCancelGrace go back to pending. A kill before the mark shows them again in the
// next session; nothing is ever marked that was not written.
//
// While a wait for anyone's messages runs, the perch's idle marker is there: a
// sender is then told its message was shown, since the agent takes it at once;
// otherwise it is told the message is held until the agent asks.
//
// Threads: the inbox tools call from the server's threads, arrived() from the
// listener's loop, and a keeper thread marks answered rows. The lock that guards
// the inbox's state is never held across the spool (SQLite may wait seconds for a
// busy file) or a marker file, so arrived() never waits on either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "listener/sink.h"

namespace qiv::mcp {

/// One message as the inbox tools hand it out.
struct InboxMessage {
    std::int64_t row = 0;
    std::string from;         // the sender; empty when it gave none
    std::string kind;         // "message", "pulse" (one of the perch's own) or "event" (an event line as sent)
    std::int64_t time = 0;    // when it entered the spool: sent, or fired
    std::string text;
    std::string due;          // a pulse's due time as it fired (empty for others)
    bool operator==(const InboxMessage&) const = default;
};

/// How long after its answer was written a cancellation still puts an answer's
/// rows back: a cancellation crossing the answer comes within the pipe's delay.
inline constexpr std::chrono::seconds kCancelGrace{1};
/// How often a wait looks at the spool when told nothing (rows spooled by another
/// process: a sender whose listener did not answer).
inline constexpr std::chrono::milliseconds kInboxRecheck{250};
/// How long the idle marker stays after a wait took messages, so that a sender
/// acknowledged just before looks at it while it still says what happened.
inline constexpr std::chrono::milliseconds kMarkerLinger{500};

class Inbox {
public:
    /// The inbox of perch `own_id` (a valid flat perch id).
    explicit Inbox(std::string own_id);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    const std::string& own_id() const { return own_id_; }

    /// Something entered the spool; wakes the waits. Never waits on the spool or
    /// on a file.
    void arrived();

    /// Every pending message (only those from `from`, when given), oldest first,
    /// that no other answer of this session holds. They stay pending, reserved for
    /// the answer `request` (the request id's JSON text), until settle(). Messages
    /// that are consumed but never shown (another perch's working-perch notice) are
    /// reserved with them and left out of the list.
    std::expected<std::vector<InboxMessage>, std::string> take(const std::string& request,
                                                              const std::optional<std::string>& from);

    struct Waited {
        std::vector<InboxMessage> messages;
        enum class End { arrived, timed_out, stopped, closed } end = End::timed_out;
    };
    /// take() until it finds something, or `deadline`, a stop request or close().
    std::expected<Waited, std::string> wait(const std::string& request, const std::optional<std::string>& from,
                                            std::chrono::steady_clock::time_point deadline, std::stop_token stop);

    /// The answer `request` went out whole (true: its rows are marked after
    /// kCancelGrace) or not at all (false: they are pending again at once).
    void settle(const std::string& request, bool written);
    /// The client cancelled `request` after its answer went out: its rows are
    /// pending again, unless they are marked already.
    void cancelled_after_answer(const std::string& request);

    /// Ends every wait (End::closed) and every later one, and marks what written
    /// answers hold at once. `why` is kept for closed_reason(). Never throws.
    void close(std::string why);
    std::optional<std::string> closed_reason() const;

    /// How often the waits have looked at the spool and found nothing for them,
    /// so far: a test waits for the next look instead of sleeping.
    std::uint64_t empty_looks() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        std::vector<std::int64_t> rows;
        std::optional<Clock::time_point> mark_at;  // set once written
    };

    void release_locked(const std::string& request);
    void keep(std::stop_token stop);  // the keeper thread: marks answered rows, lets the marker go
    void keep_once(std::unique_lock<std::mutex>& lock, std::stop_token stop);
    void wake_keeper();
    /// Marks the rows of answers whose time has come (all with `everything`).
    void mark_due(bool everything);
    /// Makes the idle marker say what the state says now (a wait for anyone runs,
    /// or one just took messages). Call after changing it, without mutex_.
    void show_marker();
    /// Says a failure of a thread of the inbox on stderr, once per distinct text.
    void report(const std::string& what);

    const std::string own_id_;
    const std::filesystem::path spool_dir_;

    std::mutex marker_mutex_;  // one marker write at a time; taken before mutex_
    std::mutex report_mutex_;
    std::string last_report_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;  // arrivals, released rows, close
    std::uint64_t arrivals_ = 0;
    std::uint64_t empty_looks_ = 0;
    std::map<std::string, Answer> answers_;  // by request
    std::set<std::int64_t> reserved_;        // every row some answer holds
    std::uint64_t marks_ = 0;                // rows marked delivered and let go of reserved_
    std::vector<std::int64_t> unmarked_;     // written, marking failed: tried again, never handed out again
    int waiting_for_anyone_ = 0;
    std::optional<Clock::time_point> marker_until_;
    std::optional<std::string> closed_;
    std::uint64_t renamed_ = 0;
    std::condition_variable_any keeper_wake_;
    std::uint64_t keeper_wakes_ = 0;
    std::jthread keeper_;  // last: it starts once everything above is there
};

/// The session listener's sink: its agent reads the spool itself, through the
/// inbox. Everything that arrives stays in the spool until the agent asks; the
/// marker is the agent's to set while it waits.
class InboxSink final : public EventSink {
public:
    /// `on_listening` runs once the listener enters its loop, on its thread.
    InboxSink(Inbox& inbox, std::function<void()> on_listening)
        : inbox_(inbox), on_listening_(std::move(on_listening)) {}
    // Never called for an agent that reads the spool; taking nothing would be safe.
    std::size_t hand_over(std::span<const EventMessage>) override { return 0; }
    bool is_idle(const std::filesystem::path&) const override { return false; }
    bool takes_backlog_at_start() const override { return false; }
    bool may_print_at_once() const override { return false; }
    bool releases_after_timeout() const override { return false; }
    bool may_hand_off() const override { return false; }
    std::string force_command(std::string_view shown_id) const override;
    void bound(std::string_view id) override;
    void listening() override { on_listening_(); }
    void arrived() override { inbox_.arrived(); }

private:
    Inbox& inbox_;
    std::function<void()> on_listening_;
};

}  // namespace qiv::mcp
