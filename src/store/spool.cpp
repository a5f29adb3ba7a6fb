#include "store/spool.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "store/pair_budget.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Delivered rows stay in the table for good, so the drains, counts and peeks would
// scan a whole history to find the few rows still pending, and the purge would
// scan it for the rows that expire. Partial indexes hold just those rows (this
// system never sets a time to live, so the second one stays empty); the
// statements themselves are unchanged and the engine picks the indexes up.
constexpr const char* kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";
constexpr const char* kCreateExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(id) WHERE ttl_seconds > 0";
// A message over its pair's budget waits with the second it may be printed from
// (0: never held). Senders count a pair's recent messages on the first two indexes,
// so a count costs what lies in the window, not the history; the listener finds
// its next release on the third, which holds only what is still waiting.
constexpr const char* kAddThrottledUntil =
    "ALTER TABLE messages ADD COLUMN throttled_until INTEGER NOT NULL DEFAULT 0";
constexpr const char* kCreateSenderTimeIndex =
    "CREATE INDEX IF NOT EXISTS messages_sender_time ON messages(from_id, created_at)";
constexpr const char* kCreateThrottledIndex =
    "CREATE INDEX IF NOT EXISTS messages_throttled ON messages(from_id, throttled_until) WHERE throttled_until > 0";
constexpr const char* kCreateHeldIndex =
    "CREATE INDEX IF NOT EXISTS messages_held ON messages(throttled_until) WHERE delivered = 0 AND "
    "throttled_until > 0";

/// The spool's user_version. 0: no version set, whichever layout the file has
/// (none, the first table without `delivered` and `deferred`, the table with
/// `delivered` only, the table with both, with or without the two indexes).
/// 1: the messages table with both columns and both indexes. Releases before
/// the version read and write a version-1 file as they do their own.
/// 2: besides, throttled_until and the three indexes of the pair budget. A
/// release of version 1 opens a version-2 file as newer than its own and uses it
/// as it is: it ignores the new column, so it would print a held message at once.
constexpr int kSpoolVersion = 2;

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

}  // namespace

SpoolResult<void> upgrade_spool(sqlite3* db, int found) {
    auto columns = sqlite::table_columns(db, "messages");
    if (!columns) return std::unexpected(columns.error());
    if (columns->empty()) {
        if (auto created = sqlite::exec(db, kCreateTable); !created) return created;
    } else {
        if (!has_column(*columns, "delivered")) {
            if (auto added = sqlite::exec(db, kAddDelivered); !added) return added;
        }
        if (!has_column(*columns, "deferred")) {
            if (auto added = sqlite::exec(db, kAddDeferred); !added) return added;
        }
    }
    if (auto made = sqlite::exec(db, kCreatePendingIndex); !made) return made;
    if (auto made = sqlite::exec(db, kCreateExpiringIndex); !made) return made;
    if (found < 2) {
        auto now_columns = sqlite::table_columns(db, "messages");
        if (!now_columns) return std::unexpected(now_columns.error());
        if (!has_column(*now_columns, "throttled_until")) {
            if (auto added = sqlite::exec(db, kAddThrottledUntil); !added) return added;
        }
        if (auto made = sqlite::exec(db, kCreateSenderTimeIndex); !made) return made;
        if (auto made = sqlite::exec(db, kCreateThrottledIndex); !made) return made;
        if (auto made = sqlite::exec(db, kCreateHeldIndex); !made) return made;
    }
    return {};
}

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDelivered =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES (?1, ?2, ?3, 0, 1, 0)";
constexpr std::string_view kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// A held row (throttled_until still ahead) is pending but not for the agent yet.
constexpr std::string_view kSelectForDrain =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 AND throttled_until <= ?1 ORDER "
    "BY id ASC";
constexpr std::string_view kSelectForTimedDrain =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND throttled_until <= "
    "?1 ORDER BY id ASC";
constexpr std::string_view kNextRelease =
    "SELECT MIN(throttled_until) FROM messages WHERE delivered = 0 AND throttled_until > 0 AND throttled_until > ?1";
constexpr std::string_view kSelectForPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND throttled_until <= ?1 AND (ttl_seconds "
    "<= 0 OR created_at + ttl_seconds >= ?1)";

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

/// Every pending row of `select` (id first, then from_id, body and optionally
/// created_at), read in full before anything is marked. A select with a
/// parameter takes the current second as ?1.
SpoolResult<std::vector<SpoolRow>> read_rows(sqlite3* db, std::string_view select, bool with_created_at) {
    auto stmt = sqlite::Statement::prepare(db, select);
    if (!stmt) return std::unexpected(stmt.error());
    if (stmt->parameter_count() > 0) {
        if (auto bound = stmt->bind_int64(1, wall_clock_secs()); !bound) return std::unexpected(bound.error());
    }
    std::vector<SpoolRow> rows;
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        SpoolRow row;
        row.id = stmt->column_int64(0);
        row.from_id = stmt->column_text(1).value_or("");
        row.body = stmt->column_text(2).value_or("");
        if (with_created_at) row.created_at = stmt->column_int64(3);
        rows.push_back(std::move(row));
    }
    return rows;
}

/// Purges, selects the pending rows and marks each delivered, all in one
/// transaction: either every row is handed out and marked, or none is.
SpoolResult<std::vector<SpoolRow>> drain_rows_in(sqlite3* db, std::string_view select, bool with_created_at) {
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto purged = purge_expired(db); !purged) return std::unexpected(purged.error());
    auto rows = read_rows(db, select, with_created_at);
    if (!rows) return rows;
    auto mark = sqlite::Statement::prepare(db, kMark);
    if (!mark) return std::unexpected(mark.error());
    for (const SpoolRow& row : *rows) {
        mark->reset();
        if (auto bound = mark->bind_int64(1, row.id); !bound) return std::unexpected(bound.error());
        if (auto marked = mark->run(); !marked) return std::unexpected(marked.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return rows;
}

SpoolResult<std::vector<SpoolRow>> drain_rows(const std::filesystem::path& perch_dir, std::string_view select,
                                              bool with_created_at) {
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    return drain_rows_in(db->get(), select, with_created_at);
}

SpoolResult<void> enqueue_in(sqlite3* db, const std::filesystem::path& perch_dir, std::string_view from_id,
                             std::string_view body);
SpoolResult<void> mark_in(sqlite3* db, const std::vector<std::int64_t>& ids);
SpoolResult<std::int64_t> count_in(sqlite3* db);

SpoolResult<void> valid_sender(std::string_view from_id) {
    // A sender is a perch id too (or none, or MACHINE:PERCH for a message the
    // relay brought): one with a line feed would come back out of the spool as a
    // different sender and a broken event line.
    if (!from_id.empty()) {
        if (auto valid = validate_sender_id(from_id); !valid) return std::unexpected(SpoolError{"sender: " + valid.error()});
    }
    return {};
}

template <class Operation>
auto by_id(std::string_view id, Operation operation) -> decltype(operation(std::filesystem::path{})) {
    if (auto valid = validate_perch_id(id); !valid) return std::unexpected(SpoolError{valid.error()});
    return operation(perch_path(id));
}

}  // namespace

std::string reply_to_form(const std::string& from_id, const std::string& body) {
    if (from_id.empty()) return body;
    std::string text;
    text.reserve(kReplyToPrefix.size() + from_id.size() + 1 + body.size());
    text.append(kReplyToPrefix).append(from_id).append("\n").append(body);
    return text;
}

SpoolResult<SqliteConnection> open_spool(const std::filesystem::path& perch_dir) {
    if (auto made = make_private_dirs(perch_dir); !made) {
        return std::unexpected(SpoolError{"Failed to create perch directory " + display_path(perch_dir) + ": " +
                                          made.error()});
    }
    auto db = sqlite::open_wal(perch_dir / "spool.db");
    if (!db) return db;
    // Every operation opens the spool: a current file costs one read of its version.
    if (auto current = sqlite::bring_up_to(db->get(), kSpoolVersion, upgrade_spool); !current) {
        return std::unexpected(current.error());
    }
    return db;
}

namespace {

/// The directories from `dir` up that do not exist yet, deepest first.
std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (auto at = dir; !path_exists(at) && at.has_relative_path(); at = at.parent_path()) missing.push_back(at);
    return missing;
}

/// Takes back the directories a failed write made, deepest first, while they hold
/// nothing but the spool file it began: a message that was not stored must not
/// leave a perch behind. A directory someone else has put anything into (a
/// listener that started meanwhile) stays as it is.
void remove_made_directories(const std::vector<std::filesystem::path>& made) {
    if (made.empty()) return;
    // The database last: its companions belong to it.
    constexpr std::string_view kSpoolFiles[] = {"spool.db-wal", "spool.db-shm", "spool.db-journal", "spool.db"};
    std::error_code error;
    for (std::filesystem::directory_iterator entry(made.front(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (std::ranges::find(kSpoolFiles, path_text(entry->path().filename())) == std::end(kSpoolFiles)) return;
    }
    if (error) return;
    for (std::string_view name : kSpoolFiles) remove_file_quietly(made.front() / std::string(name));
    for (const auto& dir : made) {
        // Removes only an empty directory.
        if (!std::filesystem::remove(dir, error)) return;
    }
}

}  // namespace

SpoolResult<void> enqueue_message(const std::filesystem::path& perch_dir, std::string_view from_id,
                                  std::string_view body) {
    const auto made = missing_directories(perch_dir);
    // The connection is closed before anything it made is taken back.
    auto stored = [&]() -> SpoolResult<void> {
        auto db = open_spool(perch_dir);
        if (!db) return std::unexpected(db.error());
        return enqueue_in(db->get(), perch_dir, from_id, body);
    }();
    if (!stored) remove_made_directories(made);
    return stored;
}

namespace {

SpoolResult<void> enqueue_in(sqlite3* db, const std::filesystem::path& perch_dir, std::string_view from_id,
                             std::string_view body) {
    auto insert = sqlite::Statement::prepare(db, kInsert);
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = insert->bind_text(1, from_id); !bound) return bound;
    if (auto bound = insert->bind_text(2, body); !bound) return bound;
    if (auto bound = insert->bind_int64(3, wall_clock_secs()); !bound) return bound;
    if (auto bound = insert->bind_int64(4, 0); !bound) return bound;
    if (auto inserted = insert->run(); !inserted) return inserted;
    mark_has_messages(perch_dir);
    return {};
}

SpoolResult<void> mark_in(sqlite3* db, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return std::unexpected(transaction.error());
    auto mark = sqlite::Statement::prepare(db, kMark);
    if (!mark) return std::unexpected(mark.error());
    for (std::int64_t id : ids) {
        mark->reset();
        if (auto bound = mark->bind_int64(1, id); !bound) return bound;
        if (auto done = mark->run(); !done) return done;
    }
    return transaction->commit();
}

SpoolResult<std::int64_t> count_in(sqlite3* db) {
    auto count = sqlite::Statement::prepare(db, kCount);
    if (!count) return std::unexpected(count.error());
    if (auto bound = count->bind_int64(1, wall_clock_secs()); !bound) return std::unexpected(bound.error());
    auto has_row = count->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(SpoolError{"Query returned no rows"});
    return count->column_int64(0);
}

}  // namespace

SpoolResult<void> purge_expired(sqlite3* connection) {
    auto purge = sqlite::Statement::prepare(connection, kPurge);
    if (!purge) return std::unexpected(purge.error());
    if (auto bound = purge->bind_int64(1, wall_clock_secs()); !bound) return bound;
    return purge->run();
}

SpoolResult<std::vector<std::string>> drain_messages(const std::filesystem::path& perch_dir) {
    auto rows = drain_rows(perch_dir, kSelectForDrain, false);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> texts;
    texts.reserve(rows->size());
    for (const SpoolRow& row : *rows) texts.push_back(reply_to_form(row.from_id, row.body));
    return texts;
}


SpoolResult<std::int64_t> count_pending(const std::filesystem::path& perch_dir) {
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    return count_in(db->get());
}

SpoolResult<std::vector<SpoolRow>> peek_undelivered(const std::filesystem::path& perch_dir) {
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    return read_rows(db->get(), kSelectForPeek, true);
}

SpoolResult<void> enqueue_message_by_id(std::string_view id, std::string_view from_id, std::string_view body) {
    if (auto valid = valid_sender(from_id); !valid) return valid;
    return by_id(id, [&](const std::filesystem::path& dir) { return enqueue_message(dir, from_id, body); });
}




SpoolResult<std::vector<SpoolRow>> peek_undelivered_by_id(std::string_view id) {
    return by_id(id, [](const std::filesystem::path& dir) { return peek_undelivered(dir); });
}

SpoolResult<sqlite3*> SpoolSession::connection() {
    if (!db_) {
        auto opened = open_spool(perch_dir_);
        if (!opened) return std::unexpected(opened.error());
        db_ = std::move(*opened);
    }
    return db_.get();
}

SpoolResult<void> SpoolSession::enqueue(std::string_view from_id, std::string_view body) {
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    return enqueue_in(*db, perch_dir_, from_id, body);
}

SpoolResult<std::vector<SpoolRow>> SpoolSession::pending_rows() {
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    // The purge writes, so the transaction takes the write lock at once: one that
    // began as a reader could not wait its turn to become a writer.
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
    auto rows = read_rows(*db, kSelectForTimedDrain, true);
    if (!rows) return rows;
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return rows;
}

SpoolResult<void> SpoolSession::mark_delivered(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    return mark_in(*db, ids);
}

SpoolResult<std::optional<std::int64_t>> SpoolSession::next_release() {
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(*db, kNextRelease);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_int64(1, wall_clock_secs()); !bound) return std::unexpected(bound.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row || !stmt->column_is_integer(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{stmt->column_int64(0)};
}

SpoolResult<std::int64_t> SpoolSession::count_pending() {
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    return count_in(*db);
}

SpoolResult<void> SpoolSession::record_delivered(std::span<const HandedMessage> messages) {
    if (messages.empty()) return {};
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) return std::unexpected(transaction.error());
    auto insert = sqlite::Statement::prepare(*db, kInsertDelivered);
    if (!insert) return std::unexpected(insert.error());
    const std::int64_t now = wall_clock_secs();
    for (const HandedMessage& message : messages) {
        insert->reset();
        if (auto bound = insert->bind_text(1, message.from_id); !bound) return bound;
        if (auto bound = insert->bind_text_in_place(2, message.body); !bound) return bound;
        if (auto bound = insert->bind_int64(3, now); !bound) return bound;
        if (auto inserted = insert->run(); !inserted) return inserted;
    }
    return transaction->commit();
}

SpoolResult<std::int64_t> SpoolSession::pair_count(std::string_view from_id, const PairBudget& budget) {
    auto db = connection();
    if (!db) return std::unexpected(db.error());
    return qiv::pair_count(*db, from_id, budget, wall_clock_secs());
}

}  // namespace qiv
