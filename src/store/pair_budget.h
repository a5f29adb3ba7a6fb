// The pair budget in a target's spool: how many messages one sender has had
// printed (or waiting) for this perch lately, the messages held back over that
// budget, and a person's release or drop of them.
//
// The spool holds every message its perch was sent (those printed at once leave a
// delivered row), so it is where a pair is counted. A message counts from the
// second it may be printed: its sending for one never held, its release for one
// that was. Held ones wait in the spool with that second (throttled_until); the
// listener leaves them until it comes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "perch/settings.h"

struct sqlite3;

namespace qiv {

/// A message over its pair's budget.
struct Throttle {
    std::int64_t counted = 0;     // the pair's messages in the window, held ones included
    std::int64_t release_at = 0;  // the second from which it may be printed
    std::int64_t minutes = 0;     // the window's length
    bool operator==(const Throttle&) const = default;
};

/// Whether one more message may go at `now`, given when the pair's messages in the
/// window count from (`passes`, ascending, each after now minus the window):
/// nothing when it may, else when. A held message of the pair keeps every later
/// one behind it, so that none overtakes another; the one that makes the window
/// full waits until its oldest message leaves it.
std::optional<Throttle> throttle_for(std::span<const std::int64_t> passes, std::int64_t now,
                                     const PairBudget& budget);

/// How many messages from `from_id` count against their pair in the spool `db`
/// at `now` (held ones included): what a sender's next check would find.
SpoolResult<std::int64_t> pair_count(sqlite3* db, std::string_view from_id, const PairBudget& budget,
                                     std::int64_t now);

/// A message from `from_id` to the perch of `perch_dir`: when it is over `budget`,
/// stores it there held until its release (the count and the row in one
/// transaction, so that concurrent senders keep their order) and says so; nothing
/// when it may go now, and then nothing is stored. A perch without a spool has
/// sent nothing and is not touched.
SpoolResult<std::optional<Throttle>> hold_if_over_budget(const std::filesystem::path& perch_dir,
                                                         std::string_view from_id, std::string_view body,
                                                         const PairBudget& budget);

/// Lets the held messages of the perch go now (only those from `from_id` when
/// given): they are printed in order, and count against their pair from now. How many.
SpoolResult<std::int64_t> release_held(const std::filesystem::path& perch_dir,
                                       std::optional<std::string_view> from_id);

/// Deletes the messages from `from_id` still held for the perch. How many.
SpoolResult<std::int64_t> drop_held(const std::filesystem::path& perch_dir, std::string_view from_id);

}  // namespace qiv
