#include "listener/history.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "listener/event_parse.h"
#include "listener/listener_state.h"
#include "listener/spool_watch.h"
#include "perch/layout.h"
#include "platform/console.h"
#include "wire/send_policy.h"

namespace qiv {
namespace {

using std::chrono::steady_clock;

/// The pair budget of the home, read again only when its file's stamp moved.
PairBudget current_budget(ListenerState& state) {
    auto& history = state.history;
    const auto file = layout::settings(state.qivery_dir);
    auto stamp = platform::file_stamp(file);
    if (!history.budget || stamp != history.settings_stamp) {
        history.budget = read_home_settings(state.qivery_dir).pair_budget;
        history.settings_stamp = stamp;
        history.counted.clear();
    }
    return *history.budget;
}

/// Whether a sender of the unwritten rows may be near its budget: half of it
/// counted (or never counted by this listener) with what waits added. Half,
/// because rows that others put in the spool since the count are not in it. A
/// sender already over it is not: its next count holds its message either way.
bool near_a_budget(ListenerState& state) {
    std::map<std::string_view, std::int64_t> waiting;
    for (const auto& text : state.history.unwritten) {
        if (auto sender = split_reply_to_view(text).sender; counts_against_budget(sender)) ++waiting[sender];
    }
    if (waiting.empty()) return false;
    const PairBudget budget = current_budget(state);
    if (!budget.on()) return false;
    for (const auto& [sender, count] : waiting) {
        auto known = state.history.counted.find(sender);
        if (known == state.history.counted.end()) return true;
        if (known->second < budget.messages && 2 * (known->second + count) >= budget.messages) return true;
    }
    return false;
}

}  // namespace

void keep_in_history(ListenerState& state, std::vector<ReceivedFrame>& handed) {
    if (handed.empty()) return;
    auto& history = state.history;
    const auto now = steady_clock::now();
    if (history.unwritten.empty()) history.first_at = now;
    history.last_at = now;
    for (auto& frame : handed) {
        history.unwritten_bytes += frame.text.size();
        history.unwritten.push_back(std::move(frame.text));
    }
    if (history.unwritten.size() >= kHistoryMaxUnwritten || history.unwritten_bytes >= kHistoryMaxUnwrittenBytes ||
        near_a_budget(state)) {
        write_history(state);
    }
}

std::optional<steady_clock::time_point> history_due(const HandedHistory& history) {
    if (history.unwritten.empty()) return std::nullopt;
    return std::min(history.last_at + kHistoryQuiet, history.first_at + kHistoryMaxDelay);
}

void write_history_if_due(ListenerState& state, steady_clock::time_point now) {
    if (auto due = history_due(state.history); due && *due <= now) write_history(state);
}

void write_history(ListenerState& state) {
    auto& history = state.history;
    if (history.unwritten.empty()) return;
    std::vector<HandedMessage> messages;
    messages.reserve(history.unwritten.size());
    std::set<std::string_view> senders;
    for (const auto& text : history.unwritten) {
        auto [sender, body] = split_reply_to_view(text);
        messages.push_back({sender, body});
        if (counts_against_budget(sender)) senders.insert(sender);
    }
    const PairBudget budget = senders.empty() ? PairBudget{} : current_budget(state);
    auto kept = write_own_rows(state, [&](SpoolSession& spool) -> SpoolResult<void> {
        if (auto recorded = spool.record_delivered(messages); !recorded) return recorded;
        if (!budget.on()) return {};
        for (auto sender : senders) {
            if (auto count = spool.pair_count(sender, budget)) history.counted[std::string(sender)] = *count;
        }
        return {};
    });
    if (!kept) {
        // The agent has these messages; only their record is lost.
        const auto n = messages.size();
        trace_line("[TRACE] could not keep " + std::to_string(n) + (n == 1 ? " message" : " messages") +
                   " in the history: " + kept.error().message);
    }
    history.unwritten.clear();
    history.unwritten_bytes = 0;
}

}  // namespace qiv
