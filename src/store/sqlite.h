// Thin owners and calls over the SQLite C interface, shared by the spool and the
// registry. Every failure comes back as a SpoolError holding the engine's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qiv {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
/// One open database connection, closed on destruction.
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace qiv

namespace qiv::sqlite {

/// How long every writing connection waits for another process's lock before a
/// statement fails with "database is locked".
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

/// Opens (creating when missing) the database file, sets kBusyTimeout and then
/// switches it to WAL. The timeout comes first so that two processes
/// opening a brand-new file at once wait for each other instead of failing with
/// "database is locked" during the journal-mode switch.
SpoolResult<SqliteConnection> open_wal(const std::filesystem::path& file);

/// Runs one or more statements that take no parameters; rows are discarded.
SpoolResult<void> exec(sqlite3* db, const char* sql);

/// One prepared statement, finalized on destruction. Move-only.
class Statement {
public:
    static SpoolResult<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    SpoolResult<void> bind_text(int index, std::string_view value);
    /// bind_text without a copy: `value` must outlive the statement's next step.
    /// For bodies of megabytes, which a copy would hold twice.
    SpoolResult<void> bind_text_in_place(int index, std::string_view value);
    SpoolResult<void> bind_int64(int index, std::int64_t value);
    /// How many parameters (?1, ?2, ...) the statement takes.
    int parameter_count() const;

    /// True when a row is ready to read, false when the statement is done.
    SpoolResult<bool> step();
    /// step() for statements that return no rows.
    SpoolResult<void> run();
    /// Makes the statement ready to be bound and stepped again.
    void reset();

    std::int64_t column_int64(int column) const;
    /// True when the column holds an integer (not a text, real, blob or null).
    bool column_is_integer(int column) const;
    /// The column as UTF-8 text; nothing for a null.
    std::optional<std::string> column_text(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    SpoolError error() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

/// BEGIN IMMEDIATE now; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
public:
    static SpoolResult<Transaction> begin_immediate(sqlite3* db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    SpoolResult<void> commit();

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

/// The engine's current message for the connection (through failure_text).
SpoolError last_error(sqlite3* db);

/// The words for a failure the engine reported on `db` as `message`: a full disk
/// (SQLITE_FULL, or an I/O error the system gave as no room left) is named as
/// such, "the disk is full (<message>)", since the engine's own words ("disk I/O
/// error") do not say what to do; anything else is the message as it is.
std::string failure_text(sqlite3* db, const std::string& message);

/// True when the last failure on `db` was a full disk (as failure_text tells).
bool failed_for_full_disk(sqlite3* db);

/// The names of `table`'s columns, in order; none when there is no such table.
SpoolResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table);

/// True when the database has a table named `table`; false also when it cannot
/// be asked (a reader then finds nothing there).
bool has_table(sqlite3* db, std::string_view table);

/// The file's `PRAGMA user_version`: 0 for a file that never had one set.
SpoolResult<int> user_version(sqlite3* db);

/// Brings the file to schema version `current`. A file that carries `current` (or
/// a later version, written by a newer release) is left as it is, at the cost of
/// one read. Otherwise, inside one IMMEDIATE transaction, the version is read
/// again (another process may have brought the file up meanwhile) and, if still
/// earlier, `upgrade(db, found)` brings whatever layout it finds to the current
/// one before user_version is set: the file is either brought up whole or left
/// as it was.
SpoolResult<void> bring_up_to(sqlite3* db, int current, const std::function<SpoolResult<void>(sqlite3*, int)>& upgrade);

}  // namespace qiv::sqlite
