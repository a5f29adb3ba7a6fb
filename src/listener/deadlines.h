// The listener's deadline arithmetic: pure, on instants read by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qiv {

/// How long a message spooled for a busy agent may wait before it is printed anyway.
inline constexpr std::chrono::seconds kSpoolTimeout{300};

/// `base` + `amount`, or the clock's last instant when that would overflow.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point base,
                                                     std::chrono::milliseconds amount);

/// now + poll interval, or earlier the wall-clock instant at which the next future
/// pulse's epoch second begins (rounded up to the millisecond, never before now).
/// `wall_now` is the wall clock read together with `now`; it is read afresh every
/// turn, so a clock that jumps is followed at the next turn.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds poll_interval,
                                                    std::optional<std::int64_t> next_epoch,
                                                    std::chrono::system_clock::time_point wall_now);

/// Wall clock minus steady clock: it changes only when the wall clock is set
/// (or slewed), so two readings apart tell a jump from time passing.
std::chrono::nanoseconds clock_offset(std::chrono::steady_clock::time_point steady,
                                      std::chrono::system_clock::time_point wall);

}  // namespace qiv
