// The history rows of messages printed straight off the wire.
//
// Writing one costs a spool open, a write transaction and the checkpoint at its
// close (a few fsyncs, milliseconds on a virtual disk), which the next message
// would wait behind. So they are kept in memory and written together once the
// wire has been quiet for a moment, after a second at most, and when the
// listener ends. The loop breaker counts these rows from the sender's side: a
// message whose sender could be near its pair's budget is written at once, so
// that the sender's next count is right.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "perch/settings.h"
#include "platform/platform.h"
#include "wire/endpoint.h"

namespace qiv {

struct ListenerState;

/// Quiet on the wire this long, the unwritten rows are written.
inline constexpr std::chrono::milliseconds kHistoryQuiet{100};
/// No row waits longer than this while messages keep coming.
inline constexpr std::chrono::milliseconds kHistoryMaxDelay{1000};
/// Nor do more than this many wait, or more bytes than this: a big message is
/// written at once rather than kept twice in memory.
inline constexpr std::size_t kHistoryMaxUnwritten = 256;
inline constexpr std::size_t kHistoryMaxUnwrittenBytes = 1 << 20;

struct HandedHistory {
    /// The frames' texts as they came (reply-to line and body).
    std::vector<std::string> unwritten;
    std::size_t unwritten_bytes = 0;
    std::chrono::steady_clock::time_point first_at{};
    std::chrono::steady_clock::time_point last_at{};
    /// Per sender, its pair's count when its rows were last written (a count
    /// only falls as time passes, so an old one errs towards writing at once).
    std::map<std::string, std::int64_t, std::less<>> counted;
    /// The home's settings as last read, and the stamp of the file then.
    std::optional<PairBudget> budget;
    std::optional<platform::FileStamp> settings_stamp;
};

/// Keeps a history row for each frame the agent was handed (their texts are
/// taken). Writes at once when a sender of them may be near its budget or too
/// much waits.
void keep_in_history(ListenerState& state, std::vector<ReceivedFrame>& handed);

/// Writes what waits once the wire has been quiet long enough (or the oldest
/// waited too long).
void write_history_if_due(ListenerState& state, std::chrono::steady_clock::time_point now);

/// Writes everything that waits, now: before the listener ends or hands over.
void write_history(ListenerState& state);

/// When write_history_if_due will next have work: a wait must end by then.
std::optional<std::chrono::steady_clock::time_point> history_due(const HandedHistory& history);

}  // namespace qiv
