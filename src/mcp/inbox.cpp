#include "mcp/inbox.h"

#include <algorithm>
#include <utility>

#include "listener/events.h"
#include "perch/home.h"
#include "perch/naming.h"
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

std::expected<std::vector<InboxMessage>, std::string> Inbox::take(const std::string& request,
                                                                  const std::optional<std::string>& from) {
    std::lock_guard lock(mutex_);
    return take_locked(request, from);
}

std::expected<std::vector<InboxMessage>, std::string> Inbox::take_locked(const std::string& request,
                                                                        const std::optional<std::string>& from) {
    // One open per look, closed at once: an open file would keep the perch
    // directory from being removed on Windows.
    SpoolSession spool(spool_dir_);
    auto rows = spool.pending_rows();
    spool.close();
    if (!rows) return std::unexpected(rows.error().message);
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

std::expected<Inbox::Waited, std::string> Inbox::wait(const std::string& request,
                                                      const std::optional<std::string>& from,
                                                      Clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Only a wait for anyone takes whatever comes at once; a sender told "shown"
    // while the agent waits for someone else would be told wrong.
    const bool for_anyone = !from.has_value();
    if (for_anyone && !closed_ && waiting_for_anyone_++ == 0 && !marker_until_) set_idle_ready(own_id_);
    struct Leave {
        Inbox& inbox;
        bool for_anyone;
        bool took = false;
        ~Leave() {
            if (!for_anyone || --inbox.waiting_for_anyone_ > 0 || inbox.closed_) return;
            if (took) {
                // Kept a moment: a sender acknowledged just now looks at it next.
                inbox.marker_until_ = Clock::now() + kMarkerLinger;
                ++inbox.keeper_wakes_;
                inbox.keeper_wake_.notify_all();
            } else if (!inbox.marker_until_) {
                clear_idle_ready(inbox.own_id_);
            }
        }
    } leave{*this, for_anyone};

    Waited waited;
    for (;;) {
        if (closed_) {
            waited.end = Waited::End::closed;
            return waited;
        }
        if (stop.stop_requested()) {
            waited.end = Waited::End::stopped;
            return waited;
        }
        const std::uint64_t seen = arrivals_;
        auto taken = take_locked(request, from);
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
        clear_idle_ready(own_id_);
    }
    changed_.notify_all();
    mark_due(true);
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
    const bool marked = spool.mark_delivered(ids).has_value();
    spool.close();
    std::lock_guard lock(mutex_);
    if (marked) {
        for (std::int64_t row : ids) reserved_.erase(row);
    } else {
        unmarked_.insert(unmarked_.end(), ids.begin(), ids.end());
    }
}

void Inbox::keep(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        auto next = Clock::now() + std::chrono::seconds(1);  // failed marks are tried again this often
        for (const auto& [request, answer] : answers_) {
            if (answer.mark_at) next = std::min(next, *answer.mark_at);
        }
        if (marker_until_) next = std::min(next, *marker_until_);
        const std::uint64_t wakes = keeper_wakes_;
        keeper_wake_.wait_until(lock, stop, next, [&] { return keeper_wakes_ != wakes; });
        if (stop.stop_requested()) return;
        if (marker_until_ && *marker_until_ <= Clock::now()) {
            marker_until_.reset();
            if (waiting_for_anyone_ == 0 && !closed_) clear_idle_ready(own_id_);
        }
        lock.unlock();
        mark_due(false);
        lock.lock();
    }
}

}  // namespace qiv::mcp
