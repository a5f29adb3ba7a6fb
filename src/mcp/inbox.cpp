#include "mcp/inbox.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "listener/event_parse.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "store/spool.h"

namespace qiv::mcp {
namespace {

/// A spooled row as the agent gets it, told apart as the listener renders it;
/// nothing for a row that is consumed but never shown.
std::optional<InboxMessage> to_message(const std::string& own_id, const SpoolRow& row, ReplyTo split) {
    auto& [sender, body] = split;
    InboxMessage message{.row = row.id, .from = sender, .kind = "message", .time = row.created_at, .text = {}, .due = {}};
    if (sender != own_id && is_working_perch_notice(body)) return std::nullopt;
    if (is_event_line(body)) {
        message.kind = "event";
    } else if (sender == own_id) {
        if (auto pulse = parse_timed_pulse(body)) {
            message.kind = "pulse";
            message.due = pulse->target_time;
            message.text = pulse->message;
            return message;
        }
    }
    message.text = std::move(body);
    return message;
}

}  // namespace

Inbox::Inbox(std::string own_id)
    : own_id_(std::move(own_id)), spool_dir_(perch_path(own_id_)), keeper_([this](std::stop_token stop) { keep(stop); }) {}

Inbox::~Inbox() { keeper_.request_stop(); }

void Inbox::report(const std::string& what) {
    std::lock_guard lock(report_mutex_);
    if (what == last_report_) return;  // a failure that lasts is said once
    last_report_ = what;
    write_stderr_line("qiv: inbox of " + own_id_ + ": " + what);
}

void Inbox::wake_keeper() {
    {
        std::lock_guard lock(mutex_);
        ++keeper_wakes_;
    }
    keeper_wake_.notify_all();
}

void Inbox::arrived() {
    {
        std::lock_guard lock(mutex_);
        ++arrivals_;
    }
    changed_.notify_all();
}

void Inbox::show_marker() {
    // Serialised, and the state read anew under it: whichever write comes last
    // says what the state says last.
    std::lock_guard writing(marker_mutex_);
    bool shown = false;
    {
        std::lock_guard lock(mutex_);
        shown = !closed_ && (waiting_for_anyone_ > 0 || marker_until_);
    }
    try {
        if (shown) {
            set_idle_ready(own_id_);
        } else {
            clear_idle_ready(own_id_);
        }
    } catch (const std::exception& error) {
        // The marker only advises senders; the home gone is said, not fatal here.
        report(std::string("the idle marker: ") + error.what());
    }
}

std::expected<std::vector<InboxMessage>, std::string> Inbox::take(const std::string& request,
                                                                  const std::optional<std::string>& from) {
    for (;;) {
        std::uint64_t marks = 0;
        {
            std::lock_guard lock(mutex_);
            marks = marks_;
        }
        // Read without the lock (the spool may keep it waiting). One open per
        // look, closed at once: an open file would keep the perch directory from
        // being removed on Windows.
        SpoolSession spool(spool_dir_);
        auto rows = spool.pending_rows();
        spool.close();
        if (!rows) return std::unexpected(rows.error().message);

        std::lock_guard lock(mutex_);
        // Rows marked and let go of meanwhile may be in what was read: read again.
        if (marks != marks_) continue;
        if (auto earlier = answers_.find(request); earlier != answers_.end() && earlier->second.mark_at) {
            // The id of an answer already written, used again: that answer keeps its
            // rows under a name of its own, so these are not marked with them.
            answers_.emplace(request + "#" + std::to_string(++renamed_), std::move(earlier->second));
            answers_.erase(earlier);
        }
        std::vector<InboxMessage> messages;
        for (const SpoolRow& row : *rows) {
            if (reserved_.contains(row.id)) continue;
            // Split as the listener splits what it prints.
            auto split = split_reply_to(reply_to_form(row.from_id, row.body));
            if (from && split.sender != *from) continue;
            reserved_.insert(row.id);
            answers_[request].rows.push_back(row.id);
            if (auto message = to_message(own_id_, row, std::move(split))) messages.push_back(std::move(*message));
        }
        return messages;
    }
}

std::expected<Inbox::Waited, std::string> Inbox::wait(const std::string& request,
                                                      const std::optional<std::string>& from,
                                                      Clock::time_point deadline, std::stop_token stop) {
    // Only a wait for anyone takes whatever comes at once; a sender told "shown"
    // while the agent waits for someone else would be told wrong.
    struct Leave {
        Inbox& inbox;
        bool counted = false;
        bool took = false;
        ~Leave() {
            if (!counted) return;
            {
                std::lock_guard lock(inbox.mutex_);
                if (--inbox.waiting_for_anyone_ == 0 && took && !inbox.closed_) {
                    // Kept a moment: a sender acknowledged just now looks at it next.
                    inbox.marker_until_ = Clock::now() + kMarkerLinger;
                    ++inbox.keeper_wakes_;
                }
            }
            inbox.keeper_wake_.notify_all();
            inbox.show_marker();
        }
    } leave{*this};
    if (!from) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                ++waiting_for_anyone_;
                leave.counted = true;
            }
        }
        if (leave.counted) show_marker();
    }

    Waited waited;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                waited.end = Waited::End::closed;
                return waited;
            }
            seen = arrivals_;
        }
        if (stop.stop_requested()) {
            waited.end = Waited::End::stopped;
            return waited;
        }
        auto taken = take(request, from);
        if (!taken) return std::unexpected(taken.error());
        if (!taken->empty()) {
            waited.messages = std::move(*taken);
            waited.end = Waited::End::arrived;
            leave.took = true;
            return waited;
        }
        ++empty_looks_;
        const auto now = Clock::now();
        if (now >= deadline) {
            waited.end = Waited::End::timed_out;
            return waited;
        }
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, stop, std::min(deadline, now + kInboxRecheck),
                            [&] { return closed_.has_value() || arrivals_ != seen; });
    }
}

void Inbox::release_locked(const std::string& request) {
    auto found = answers_.find(request);
    if (found == answers_.end()) return;
    for (std::int64_t row : found->second.rows) reserved_.erase(row);
    answers_.erase(found);
    ++arrivals_;  // pending again: a wait may take them
}

void Inbox::settle(const std::string& request, bool written) {
    {
        std::lock_guard lock(mutex_);
        auto found = answers_.find(request);
        if (found == answers_.end() || found->second.mark_at) return;
        if (written) {
            found->second.mark_at = Clock::now() + kCancelGrace;
        } else {
            release_locked(request);
        }
    }
    changed_.notify_all();
    wake_keeper();
}

void Inbox::cancelled_after_answer(const std::string& request) {
    {
        std::lock_guard lock(mutex_);
        auto found = answers_.find(request);
        if (found == answers_.end() || !found->second.mark_at) return;
        release_locked(request);
    }
    changed_.notify_all();
}

void Inbox::close(std::string why) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = std::move(why);
        marker_until_.reset();
    }
    changed_.notify_all();
    show_marker();
    try {
        mark_due(true);
    } catch (const std::exception& error) {
        report(std::string("marking answered messages: ") + error.what());
    }
}

std::optional<std::string> Inbox::closed_reason() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t Inbox::empty_looks() const {
    std::lock_guard lock(mutex_);
    return empty_looks_;
}

void Inbox::mark_due(bool everything) {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        ids = std::move(unmarked_);
        unmarked_.clear();
        std::erase_if(answers_, [&](auto& entry) {
            const auto& answer = entry.second;
            if (!answer.mark_at || (!everything && *answer.mark_at > now)) return false;
            ids.insert(ids.end(), answer.rows.begin(), answer.rows.end());
            return true;
        });
    }
    if (ids.empty()) return;
    // Outside the lock (the spool may keep it waiting); the rows stay reserved
    // meanwhile, so no answer hands them out again.
    SpoolSession spool(spool_dir_);
    auto marked = spool.mark_delivered(ids);
    spool.close();
    {
        std::lock_guard lock(mutex_);
        if (marked) {
            for (std::int64_t row : ids) reserved_.erase(row);
            ++marks_;
        } else {
            unmarked_.insert(unmarked_.end(), ids.begin(), ids.end());
        }
    }
    // Tried again within a second; said once while it lasts.
    if (!marked) report("marking answered messages delivered: " + marked.error().message);
}

void Inbox::keep(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        std::string failure;
        try {
            keep_once(lock, stop);
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure.empty()) continue;
        // Whatever failed is tried again on the next round, a second later.
        if (lock.owns_lock()) lock.unlock();
        report("the keeper: " + failure);
        lock.lock();
        keeper_wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
}

void Inbox::keep_once(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    auto next = Clock::now() + std::chrono::seconds(1);  // failed marks are tried again this often
    for (const auto& [request, answer] : answers_) {
        if (answer.mark_at) next = std::min(next, *answer.mark_at);
    }
    if (marker_until_) next = std::min(next, *marker_until_);
    const std::uint64_t wakes = keeper_wakes_;
    keeper_wake_.wait_until(lock, stop, next, [&] { return keeper_wakes_ != wakes; });
    if (stop.stop_requested()) return;
    const bool marker_due = marker_until_ && *marker_until_ <= Clock::now();
    if (marker_due) marker_until_.reset();
    lock.unlock();
    if (marker_due) show_marker();
    mark_due(false);
    lock.lock();
}

std::string InboxSink::force_command(std::string_view shown_id) const {
    return "qiv mcp --as " + std::string(shown_id) + " --force";
}

void InboxSink::bound(std::string_view id) { clear_idle_ready(id); }

}  // namespace qiv::mcp
