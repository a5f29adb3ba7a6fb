/*
 * Reads what waits in a spool without marking or removing a row. summarise_spool first checks that
 * the file exists, read_pending_rows then runs pending_rows_in on the connection read_database
 * supplies, and the rows are counted and grouped by sender in memory. The query is built from the
 * columns the table really has, so older layouts are read without being upgraded. A failed read
 * ends as a state and a text in the summary.
 */
#include "store/spool_view.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/clock.h"
#include "perch/home.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// A query that fails answers false just as a missing column does, and pending_select then uses its
// fallback for that column.
bool has_column(sqlite3* db, const char* column) {
    auto stmt = sqlite::Statement::prepare(db, "SELECT name FROM pragma_table_info('messages')");
    if (!stmt) return false;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) return false;
        if (stmt->column_text(0).value_or("") == column) return true;
    }
}

/// Undelivered rows that a purge would keep, oldest first. A spool from before the
/// delivered/deferred columns is read as if every row had them at 0, and one from
/// before the pair budget as if nothing were held.
std::string pending_select(sqlite3* db) {
    std::string deferred = has_column(db, "deferred") ? "deferred" : "0";
    // A hold that has run out by ?1, the current second, reads as 0, so a non-zero value means the
    // row is still held.
    std::string held = has_column(db, "throttled_until") ? "CASE WHEN throttled_until > ?1 THEN throttled_until ELSE 0 END"
                                                         : "0";
    std::string where = has_column(db, "delivered") ? "delivered = 0 AND " : "";
    // A ttl_seconds of 0 or less never expires. Otherwise the last second still counts: a row
    // created at 100 with 60 to live is listed at 160 and left out from 161.
    return "SELECT id, from_id, body, created_at, " + deferred + ", " + held + " FROM messages WHERE " + where +
           "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";
}

}  // namespace

SpoolResult<std::vector<PendingRow>> pending_rows_in(sqlite3* db) {
    std::vector<PendingRow> messages;
    // Touching the schema first makes a file that is not a database say so.
    auto probe = sqlite::exec(db, "SELECT count(*) FROM sqlite_master");
    if (!probe) return std::unexpected(probe.error());
    // has_table answers false on a failed query too, which is why the probe has to come before it.
    if (!sqlite::has_table(db, "messages")) return messages;
    auto stmt = sqlite::Statement::prepare(db, pending_select(db));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_int64(1, wall_clock_secs()); !bound) return std::unexpected(bound.error());
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return messages;
        PendingRow message;
        message.row = stmt->column_int64(0);
        message.from = stmt->column_text(1).value_or("");
        message.body = stmt->column_text(2).value_or("");
        message.created_at = stmt->column_int64(3);
        message.deferred = stmt->column_int64(4) != 0;
        message.held_until = stmt->column_int64(5);
        messages.push_back(std::move(message));
    }
}

std::expected<std::vector<PendingRow>, ReadFailure> read_pending_rows(const fs::path& file) {
    std::vector<PendingRow> messages;
    // The callback can return only success or an error, so the rows leave through the captured
    // vector.
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        auto rows = pending_rows_in(db);
        if (!rows) return std::unexpected(rows.error());
        messages = std::move(*rows);
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return messages;
}

SpoolSummary::State unread_state(ReadFailure::Kind why) {
    switch (why) {
        case ReadFailure::Kind::locked: return SpoolSummary::State::locked;
        case ReadFailure::Kind::disk_full: return SpoolSummary::State::disk_full;
        case ReadFailure::Kind::corrupt: return SpoolSummary::State::corrupt;
        case ReadFailure::Kind::unreadable: break;
    }
    return SpoolSummary::State::unreadable;
}

SpoolSummary summarise_spool(const fs::path& dir) {
    SpoolSummary summary;
    const fs::path file = dir / "spool.db";
    if (!path_exists(file)) return summary;
    auto messages = read_pending_rows(file);
    if (!messages) {
        summary.state = unread_state(messages.error().kind);
        summary.error = messages.error().message;
        return summary;
    }
    summary.state = SpoolSummary::State::ok;
    // Deferred and held rows are part of this figure, and a row that is both adds to both of the
    // narrower ones.
    summary.waiting = static_cast<std::int64_t>(messages->size());
    summary.deferred = std::count_if(messages->begin(), messages->end(), [](const auto& m) { return m.deferred; });
    for (const PendingRow& message : *messages) {
        if (message.held_until == 0) continue;
        auto pair = std::ranges::find(summary.throttled, message.from, &HeldPair::from);
        if (pair == summary.throttled.end()) {
            // Starting from this message's own release keeps the minimum below from being taken
            // against 0. Two rows of one sender held until 500 and 300 end as held 2, release_at
            // 300.
            summary.throttled.push_back(HeldPair{.from = message.from, .held = 0, .release_at = message.held_until});
            // push_back may move the elements, so the iterator is taken afresh.
            pair = summary.throttled.end() - 1;
        }
        pair->held += 1;
        pair->release_at = std::min(pair->release_at, message.held_until);
    }
    return summary;
}

}  // namespace qiv
