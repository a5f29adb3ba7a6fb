/*
 * Limits how many messages one sender gets into a perch's spool within a sliding window. A message
 * over the budget is stored with a release time in throttled_until, and is held until that time
 * passes. passes_in() collects the times that count, throttle_for() decides from them, and
 * hold_if_over_budget() stores the held row. release_held() and drop_held() end a hold early
 * through change_held(). A throttled row counts at its release time, not at its creation.
 */
#include "store/pair_budget.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "perch/home.h"
#include "store/spool.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// Both halves walk an index from the sender's first entry in the window, so the
// count reads the window's rows and nothing older.
constexpr std::string_view kSelectPasses =
    "SELECT created_at FROM messages WHERE from_id = ?1 AND created_at > ?2 AND throttled_until = 0 "
    "UNION ALL SELECT throttled_until FROM messages WHERE from_id = ?1 AND throttled_until > 0 AND "
    "throttled_until > ?2";
constexpr std::string_view kInsertHeld =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, throttled_until) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4)";
// A row is held only while its release time is ahead of now, so a hold runs out without any write.
// A null ?2 matches every sender.
constexpr std::string_view kCountHeld =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND throttled_until > ?1 AND (?2 IS NULL OR from_id = ?2)";
// The release time becomes now, not 0: the row stops being held at once but counts in the window
// from now. With 0 it would count from created_at.
constexpr std::string_view kRelease =
    "UPDATE messages SET throttled_until = ?1 WHERE delivered = 0 AND throttled_until > ?1 AND "
    "(?2 IS NULL OR from_id = ?2)";
// This has no branch for a null sender, so an unbound ?2 would match nothing.
constexpr std::string_view kDrop = "DELETE FROM messages WHERE delivered = 0 AND throttled_until > ?1 AND from_id = ?2";

// Returns the times later than since, in ascending order. Release times still ahead of now are
// among them.
SpoolResult<std::vector<std::int64_t>> passes_in(sqlite3* db, std::string_view from_id, std::int64_t since) {
    auto stmt = sqlite::Statement::prepare(db, kSelectPasses);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, from_id); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind_int64(2, since); !bound) return std::unexpected(bound.error());
    std::vector<std::int64_t> passes;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        passes.push_back(stmt->column_int64(0));
    }
    // The query joins two selects without an order, while throttle_for() needs the oldest first
    // and the latest last.
    std::ranges::sort(passes);
    return passes;
}

// Takes now from the caller, so the row stored afterwards carries the same time the decision was
// made with.
SpoolResult<std::optional<Throttle>> check(sqlite3* db, std::string_view from_id, const PairBudget& budget,
                                           std::int64_t now) {
    auto passes = passes_in(db, from_id, now - budget.window_secs());
    if (!passes) return std::unexpected(passes.error());
    return throttle_for(*passes, now, budget);
}

/// Binds ?1 to now and ?2 to the sender, or to null for every sender.
SpoolResult<void> bind_held(sqlite::Statement& stmt, std::int64_t now, std::optional<std::string_view> from_id) {
    if (auto bound = stmt.bind_int64(1, now); !bound) return bound;
    // A parameter left unbound is NULL in SQLite, which is how the statements see "every sender".
    if (from_id) return stmt.bind_text(2, *from_id);
    return {};
}

/// Runs `change` (?1 now, ?2 the sender) on the held rows in one transaction and
/// says how many it touched.
SpoolResult<std::int64_t> change_held(const fs::path& perch_dir, std::optional<std::string_view> from_id,
                                      std::string_view change) {
    if (!path_exists(perch_dir / "spool.db")) return 0;
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    // The write lock is taken before counting, so no other writer can change the rows between the
    // count and the update or delete. Both statements also share one now, which makes the count
    // the number of rows changed.
    auto transaction = sqlite::Transaction::begin_immediate(db->get());
    if (!transaction) return std::unexpected(transaction.error());
    const std::int64_t now = wall_clock_secs();
    auto count = sqlite::Statement::prepare(db->get(), kCountHeld);
    if (!count) return std::unexpected(count.error());
    if (auto bound = bind_held(*count, now, from_id); !bound) return std::unexpected(bound.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    const std::int64_t held = *row ? count->column_int64(0) : 0;
    if (held == 0) return 0;
    auto stmt = sqlite::Statement::prepare(db->get(), change);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_held(*stmt, now, from_id); !bound) return std::unexpected(bound.error());
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return held;
}

}  // namespace

// Counts what the budget check counts, held messages included.
SpoolResult<std::int64_t> pair_count(sqlite3* db, std::string_view from_id, const PairBudget& budget,
                                     std::int64_t now) {
    auto passes = passes_in(db, from_id, now - budget.window_secs());
    if (!passes) return std::unexpected(passes.error());
    return static_cast<std::int64_t>(passes->size());
}

// Gives nothing when the message may pass now. Expects passes in ascending order, already cut to
// the window.
std::optional<Throttle> throttle_for(std::span<const std::int64_t> passes, std::int64_t now,
                                     const PairBudget& budget) {
    if (!budget.on()) return std::nullopt;
    const auto counted = static_cast<std::int64_t>(passes.size());
    // A release time ahead means an earlier message is still waiting. The new one is held at least
    // as long, even under the count, so it isn't due before it. With 3 messages per 600 seconds,
    // passes {300, 700} and now 650, it is held until 700.
    const bool held = !passes.empty() && passes.back() > now;
    if (counted < budget.messages && !held) return std::nullopt;
    std::int64_t release = now;
    if (held) release = passes.back();
    if (counted >= budget.messages) {
        // Waits until enough old passes leave the window for one more to fit. With 3 messages per
        // 600 seconds, passes {100, 200, 300} and now 400, the index is 0 and the release 100 +
        // 600 = 700. At 700 the window starts after 100, which leaves two.
        release = std::max(release, passes[static_cast<std::size_t>(counted - budget.messages)] + budget.window_secs());
    }
    return Throttle{.counted = counted, .release_at = release, .minutes = budget.minutes};
}

// An empty result means nothing was stored and the message is still the caller's to deliver. A
// Throttle means the body is already in the spool as a held row, and storing it again would
// duplicate it.
SpoolResult<std::optional<Throttle>> hold_if_over_budget(const fs::path& perch_dir, std::string_view from_id,
                                                         std::string_view body, const PairBudget& budget) {
    if (!budget.on() || !path_exists(perch_dir / "spool.db")) return std::optional<Throttle>{};
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    // Most sends are within budget: a plain read answers them. Only one over it
    // takes the write lock, and counts again under it before storing the row.
    auto first = check(db->get(), from_id, budget, wall_clock_secs());
    // Passes on either the error or the empty "within budget" answer.
    if (!first || !*first) return first;
    auto transaction = sqlite::Transaction::begin_immediate(db->get());
    if (!transaction) return std::unexpected(transaction.error());
    // Read again because waiting for the lock takes time. If the window has moved on meanwhile,
    // the second check comes back empty and nothing is stored.
    const std::int64_t now = wall_clock_secs();
    auto throttle = check(db->get(), from_id, budget, now);
    if (!throttle || !*throttle) return throttle;
    auto insert = sqlite::Statement::prepare(db->get(), kInsertHeld);
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = insert->bind_text(1, from_id); !bound) return std::unexpected(bound.error());
    if (auto bound = insert->bind_text(2, body); !bound) return std::unexpected(bound.error());
    if (auto bound = insert->bind_int64(3, now); !bound) return std::unexpected(bound.error());
    if (auto bound = insert->bind_int64(4, (*throttle)->release_at); !bound) return std::unexpected(bound.error());
    if (auto inserted = insert->run(); !inserted) return std::unexpected(inserted.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    // The listener reads the spool again, finds the row held and wakes at its release.
    mark_has_messages(perch_dir);
    return throttle;
}

SpoolResult<std::int64_t> release_held(const fs::path& perch_dir, std::optional<std::string_view> from_id) {
    auto released = change_held(perch_dir, from_id, kRelease);
    // The perch is marked only when a row was really freed.
    if (released && *released > 0) mark_has_messages(perch_dir);
    return released;
}

// Deleted rows also leave the sender's count, unlike released ones.
SpoolResult<std::int64_t> drop_held(const fs::path& perch_dir, std::string_view from_id) {
    return change_held(perch_dir, from_id, kDrop);
}

}  // namespace qiv
