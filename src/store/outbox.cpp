#include "store/outbox.h"

#include <optional>
#include <system_error>

#include "base/clock.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/platform.h"
#include "store/spool.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

constexpr const char* kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            target TEXT NOT NULL,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            held INTEGER NOT NULL DEFAULT 0\n"
    "        )";

/// The outbox file's user_version. 0: nothing set (a new file, or one whose
/// messages table is in any earlier layout). 1: the messages table of a version-1
/// spool, which is all releases before the outbox table had. 2: that messages
/// table and the outbox table beside it. Earlier releases open a version-2 file as
/// a spool newer than theirs, leave it as it is and still write their sends into
/// messages, so the table stays and its rows move over at every open.
constexpr int kOutboxVersion = 2;

constexpr std::string_view kInsert =
    "INSERT INTO outbox (target, from_id, body, created_at, held) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, target, body, created_at FROM outbox WHERE held = 0 ORDER BY id ASC LIMIT ?1";
constexpr std::string_view kSelectHeld =
    "SELECT id, from_id, target, body, created_at FROM outbox WHERE held <> 0 ORDER BY id ASC";
constexpr std::string_view kRemove = "DELETE FROM outbox WHERE id = ?1";
constexpr std::string_view kHoldBack = "UPDATE outbox SET held = 1 WHERE id = ?1";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM outbox WHERE held = 0";

constexpr std::string_view kHasOldRows = "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0)";
constexpr std::string_view kSelectOldRows =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 ORDER BY id ASC";
// Every id the outbox has given out, removed rows included: a row published under
// an id must not see that id again.
constexpr std::string_view kLastId =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'outbox'), 0), "
    "coalesce((SELECT max(id) FROM outbox), 0))";
constexpr std::string_view kInsertMoved =
    "INSERT INTO outbox (id, target, from_id, body, created_at, held) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kRemoveMoved = "DELETE FROM messages WHERE id = ?1";

SpoolResult<void> upgrade_outbox(sqlite3* db, int found) {
    if (found < 1) {
        if (auto spool = upgrade_spool(db, found); !spool) return spool;
    }
    return sqlite::exec(db, kCreateOutbox);
}

SpoolResult<std::int64_t> single_int(sqlite3* db, std::string_view select) {
    auto stmt = sqlite::Statement::prepare(db, select);
    if (!stmt) return std::unexpected(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(SpoolError{"Query returned no rows"});
    return stmt->column_int64(0);
}

struct OldRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string text;  // target, a line feed, the message
    std::int64_t created_at = 0;
    bool deferred = false;
};

/// Moves the rows a sender of an earlier release left in the messages table into
/// the outbox, in one transaction. A row keeps its id while that id is above every
/// one the outbox gave out, so that a row published before the upgrade and not yet
/// removed is published again under the same message id (which carries the row id).
SpoolResult<void> move_old_rows(sqlite3* db) {
    auto any = single_int(db, kHasOldRows);
    if (!any) return std::unexpected(any.error());
    if (*any == 0) return {};
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<OldRow> rows;
    {
        auto select = sqlite::Statement::prepare(db, kSelectOldRows);
        if (!select) return std::unexpected(select.error());
        while (true) {
            auto has_row = select->step();
            if (!has_row) return std::unexpected(has_row.error());
            if (!*has_row) break;
            rows.push_back(OldRow{select->column_int64(0), select->column_text(1).value_or(""),
                                  select->column_text(2).value_or(""), select->column_int64(3),
                                  select->column_int64(4) != 0});
        }
    }
    auto last = single_int(db, kLastId);
    if (!last) return std::unexpected(last.error());
    auto insert = sqlite::Statement::prepare(db, kInsertMoved);
    if (!insert) return std::unexpected(insert.error());
    auto remove = sqlite::Statement::prepare(db, kRemoveMoved);
    if (!remove) return std::unexpected(remove.error());
    std::int64_t last_id = *last;
    for (const OldRow& row : rows) {
        const std::int64_t id = row.id > last_id ? row.id : last_id + 1;
        last_id = id;
        // A text without a line feed names no target: it stays whole as the body.
        const auto line_end = row.text.find('\n');
        const std::string_view text = row.text;
        // (An empty view of the text, not a null one, which would bind as NULL.)
        const std::string_view target = text.substr(0, line_end == std::string::npos ? 0 : line_end);
        const std::string_view body = line_end == std::string::npos ? text : text.substr(line_end + 1);
        insert->reset();
        if (auto bound = insert->bind_int64(1, id); !bound) return bound;
        if (auto bound = insert->bind_text(2, target); !bound) return bound;
        if (auto bound = insert->bind_text(3, row.from_id); !bound) return bound;
        if (auto bound = insert->bind_text(4, body); !bound) return bound;
        if (auto bound = insert->bind_int64(5, row.created_at); !bound) return bound;
        if (auto bound = insert->bind_int64(6, row.deferred ? 1 : 0); !bound) return bound;
        if (auto inserted = insert->run(); !inserted) return inserted;
        remove->reset();
        if (auto bound = remove->bind_int64(1, row.id); !bound) return bound;
        if (auto removed = remove->run(); !removed) return removed;
    }
    return transaction->commit();
}

/// The outbox file, brought to the current layout, with whatever earlier senders
/// left in the messages table moved over.
SpoolResult<SqliteConnection> open_outbox() {
    const auto dir = outbox_dir();
    if (auto made = make_private_dirs(dir); !made) {
        return std::unexpected(SpoolError{"Failed to create outbox directory " + display_path(dir) + ": " + made.error()});
    }
    auto db = sqlite::open_wal(dir / "spool.db");
    if (!db) return db;
    if (auto current = sqlite::bring_up_to(db->get(), kOutboxVersion, upgrade_outbox); !current) {
        return std::unexpected(current.error());
    }
    // The file shares one user_version with the spool layout: a spool open of a new
    // outbox file (a sender that writes it as a spool) sets a version at or past the
    // outbox's own without making its table. Made here when missing; a no-op read
    // of the schema otherwise.
    if (auto made = sqlite::exec(db->get(), kCreateOutbox); !made) return std::unexpected(made.error());
    if (auto moved = move_old_rows(db->get()); !moved) return std::unexpected(moved.error());
    return db;
}

SpoolResult<void> run_on_row(std::string_view statement, std::int64_t id) {
    auto db = open_outbox();
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(db->get(), statement);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_int64(1, id); !bound) return bound;
    return stmt->run();
}

}  // namespace

std::filesystem::path relay_dir() { return home_dir() / "relay"; }

std::filesystem::path outbox_dir() { return relay_dir() / "outbox"; }

SpoolResult<std::filesystem::path> ensure_relay_dir() {
    const auto dir = relay_dir();
    // Like qivery/: the outbox holds every message bound elsewhere, so the folder is
    // the owner's alone, and one an earlier release left open is made private.
    if (auto made = platform::make_private_directory(dir, platform::DirAccess::owner_only,
                                                     platform::WhenExisting::make_private);
        !made) {
        return std::unexpected(SpoolError{"Failed to create relay directory " + display_path(dir) + ": " + made.error()});
    }
    return dir;
}

SpoolResult<void> enqueue_outbox(std::string_view target, std::string_view sender, std::string_view body) {
    if (auto remote = parse_remote_id(target); !remote) return std::unexpected(SpoolError{remote.error()});
    if (!sender.empty()) {
        if (auto valid = validate_perch_id(sender); !valid) return std::unexpected(SpoolError{"sender: " + valid.error()});
    }
    auto db = open_outbox();
    if (!db) return std::unexpected(db.error());
    auto insert = sqlite::Statement::prepare(db->get(), kInsert);
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = insert->bind_text(1, target); !bound) return bound;
    if (auto bound = insert->bind_text(2, sender); !bound) return bound;
    if (auto bound = insert->bind_text(3, body); !bound) return bound;
    if (auto bound = insert->bind_int64(4, wall_clock_secs()); !bound) return bound;
    if (auto inserted = insert->run(); !inserted) return inserted;
    mark_has_messages(outbox_dir());
    return {};
}

namespace {

/// The rows `select` gives (optionally bound to a limit).
SpoolResult<std::vector<OutboxRow>> select_outbox(std::string_view select, std::optional<std::size_t> limit) {
    auto db = open_outbox();
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(db->get(), select);
    if (!stmt) return std::unexpected(stmt.error());
    if (limit) {
        if (auto bound = stmt->bind_int64(1, static_cast<std::int64_t>(*limit)); !bound) {
            return std::unexpected(bound.error());
        }
    }
    std::vector<OutboxRow> rows;
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        OutboxRow row;
        row.id = stmt->column_int64(0);
        row.sender = stmt->column_text(1).value_or("");
        row.target = stmt->column_text(2).value_or("");
        row.body = stmt->column_text(3).value_or("");
        row.created_at = stmt->column_int64(4);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

SpoolResult<std::vector<OutboxRow>> pending_outbox(std::size_t limit) { return select_outbox(kSelectPending, limit); }

SpoolResult<std::vector<OutboxRow>> held_outbox() { return select_outbox(kSelectHeld, std::nullopt); }

SpoolResult<void> remove_sent(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto db = open_outbox();
    if (!db) return std::unexpected(db.error());
    // One commit (and one flush to disk) for the whole batch.
    auto transaction = sqlite::Transaction::begin_immediate(db->get());
    if (!transaction) return std::unexpected(transaction.error());
    auto stmt = sqlite::Statement::prepare(db->get(), kRemove);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::int64_t id : ids) {
        stmt->reset();
        if (auto bound = stmt->bind_int64(1, id); !bound) return bound;
        if (auto done = stmt->run(); !done) return done;
    }
    return transaction->commit();
}

SpoolResult<void> hold_back(std::int64_t id) { return run_on_row(kHoldBack, id); }

SpoolResult<std::int64_t> count_outbox() {
    auto db = open_outbox();
    if (!db) return std::unexpected(db.error());
    return single_int(db->get(), kCount);
}

}  // namespace qiv
