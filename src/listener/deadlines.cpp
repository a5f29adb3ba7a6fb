#include "listener/deadlines.h"

#include <algorithm>
#include <limits>

namespace qiv {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

steady_clock::time_point saturating_add(steady_clock::time_point base, milliseconds amount) {
    auto room = std::chrono::duration_cast<milliseconds>(steady_clock::time_point::max() - base);
    if (amount >= room) {
        return steady_clock::time_point::max();
    }
    return base + amount;
}

steady_clock::time_point wait_deadline(steady_clock::time_point now, milliseconds poll_interval,
                                       std::optional<std::int64_t> next_epoch,
                                       std::chrono::system_clock::time_point wall_now) {
    auto deadline = saturating_add(now, poll_interval);
    if (next_epoch) {
        // The pulse fires in the first turn whose now_secs reaches its epoch, so the
        // wait ends when that second begins, not a whole poll interval later.
        constexpr auto kMaxSecs = std::numeric_limits<milliseconds::rep>::max() / 1000 - 1;
        auto epoch = std::clamp<std::int64_t>(*next_epoch, -kMaxSecs, kMaxSecs);
        auto wall_ms = std::chrono::duration_cast<milliseconds>(wall_now.time_since_epoch()).count();
        auto due_ms = epoch * 1000;
        // Round up: waking a moment early would find the pulse not yet due.
        auto ahead = due_ms > wall_ms ? due_ms - wall_ms : 0;
        deadline = std::min(deadline, saturating_add(now, milliseconds(ahead)));
    }
    return deadline;
}

std::chrono::nanoseconds clock_offset(steady_clock::time_point steady, std::chrono::system_clock::time_point wall) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()) -
           std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch());
}

}  // namespace qiv
