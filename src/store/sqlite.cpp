/*
 * Wraps the SQLite C interface in owning types and turns its result codes into SpoolResult errors.
 * open_wal yields a connection that waits on locks and uses the write-ahead log; Statement and
 * Transaction then borrow that connection, so it must outlive their use of it. Error texts come
 * from the connection's last failure, so they are built before anything else runs on it.
 * bring_up_to combines these pieces to upgrade a schema and its version number in one transaction.
 */
#include "store/sqlite.h"

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

#include "perch/home.h"
#include "platform/platform.h"

namespace qiv {

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace sqlite {
namespace {

constexpr std::chrono::milliseconds kBusyRetryPause{5};

/// The engine takes UTF-8 file names. On POSIX the native bytes are passed as they
/// are, so a name that is not UTF-8 still opens the same file.
template <class Char>
std::string engine_file_name(const std::filesystem::path& file, const std::basic_string<Char>& native) {
    // The template lets the branch not taken be discarded: where native paths are wide strings,
    // returning native as a std::string would not compile.
    if constexpr (std::is_same_v<Char, char>) {
        return native;
    } else {
        return path_text(file);
    }
}

/// The journal-mode switch can report "database is locked" at once, without
/// consulting the busy handler, while another connection is switching the same
/// new file. Retrying within the busy timeout's budget gives it the same patience
/// as every other statement.
SpoolResult<void> switch_to_wal(sqlite3* db) {
    auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    while (true) {
        auto done = exec(db, "PRAGMA journal_mode = WAL");
        if (done) return done;
        // The low byte is the primary code, so extended variants match as well: 517
        // (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY.
        int code = sqlite3_errcode(db) & 0xFF;
        bool busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        // The deadline is checked after an attempt, so at least one is made and the caller gets
        // the error of the last.
        if (!busy || std::chrono::steady_clock::now() >= deadline) return done;
        std::this_thread::sleep_for(kBusyRetryPause);
    }
}

}  // namespace

bool failed_for_full_disk(sqlite3* db) {
    if (db == nullptr) return false;
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    if (code == SQLITE_FULL) return true;
    // A full disk can also surface as a plain I/O error, and then only the system's own error
    // number tells it apart.
    return code == SQLITE_IOERR && platform::is_disk_full_error(sqlite3_system_errno(db));
}

std::string failure_text(sqlite3* db, const std::string& message) {
    return failed_for_full_disk(db) ? "the disk is full (" + message + ")" : message;
}

SpoolError last_error(sqlite3* db) {
    // An open leaves the handle null only when the engine could not allocate it.
    if (db == nullptr) return SpoolError{"out of memory"};
    return SpoolError{failure_text(db, sqlite3_errmsg(db))};
}

SpoolResult<SqliteConnection> open_wal(const std::filesystem::path& file) {
    // The engine makes a new database file readable by all the umask allows, and
    // its -wal and -shm files with the database file's mode: a file made private
    // first keeps all three private.
    if (auto prepared = platform::prepare_private_file(file, {"-wal", "-shm", "-journal"}); !prepared) {
        return std::unexpected(SpoolError{display_path(file) + ": " + prepared.error()});
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(engine_file_name(file, file.native()).c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Ownership is taken before the result is checked, because a failed open usually still returns
    // a handle that must be closed and that holds the error text.
    SqliteConnection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(raw));
    const std::string busy_timeout = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count());
    // Set before the journal switch, so that this and later statements wait for a lock where the
    // busy handler is consulted.
    if (auto done = exec(db.get(), busy_timeout.c_str()); !done) return std::unexpected(done.error());
    if (auto done = switch_to_wal(db.get()); !done) return std::unexpected(done.error());
    return db;
}

SpoolResult<void> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // The engine's message is copied into the error before it is freed; when there is none, the
    // generic text for the code stands in.
    SpoolError error{failure_text(db, message != nullptr ? message : sqlite3_errstr(rc))};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

SpoolResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view need not end in a null. Only the first statement of the
    // text is compiled.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(last_error(db));
    }
    return Statement(db, stmt);
}

// The source is left with null, which finalize accepts, so the statement is released once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this check a self-move would finalize the statement and then keep the dead pointer.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SpoolError Statement::error() const { return last_error(db_); }

SpoolResult<void> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes the engine copy the bytes, so value may go away after the call.
    // Parameter indexes start at 1, column indexes at 0.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(error());
    }
    return {};
}

SpoolResult<void> Statement::bind_text_in_place(int index, std::string_view value) {
    // SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until the parameter is
    // rebound or cleared, or the statement is finalized.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(error());
    }
    return {};
}

SpoolResult<void> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

SpoolResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

// Steps once and drops whether a row came, which suits statements that return none. Call reset
// before running it again.
SpoolResult<void> Statement::run() {
    auto stepped = step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the bound values. Clearing them turns each parameter to NULL and lets go
    // of text bound in place, so bind again before the next step.
    sqlite3_clear_bindings(stmt_);
}

// NULL reads as 0 here.
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Ask before reading the column as text, since a conversion can leave the reported type undefined.
bool Statement::column_is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

std::optional<std::string> Statement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::nullopt;
    // The size is asked after the text, so it counts the UTF-8 bytes just produced; using it keeps
    // any embedded null characters.
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

SpoolResult<Transaction> Transaction::begin_immediate(sqlite3* db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the work.
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    // Reached with a connection only when commit did not succeed or was not called. A destructor
    // has no way to report a failed rollback, so the result is dropped.
    if (db_ != nullptr) (void)exec(db_, "ROLLBACK");
}

SpoolResult<void> Transaction::commit() {
    // On failure db_ stays set, and the destructor rolls back.
    if (auto done = exec(db_, "COMMIT"); !done) return done;
    db_ = nullptr;
    return {};
}

SpoolResult<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
    auto stmt = Statement::prepare(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, table); !bound) return std::unexpected(bound.error());
    std::vector<std::string> columns;
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) return columns;
        columns.push_back(stmt->column_text(0).value_or(""));
    }
}

bool has_table(sqlite3* db, std::string_view table) {
    auto stmt = Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt || !stmt->bind_text(1, table)) return false;
    auto row = stmt->step();
    return row && *row;
}

SpoolResult<int> user_version(sqlite3* db) {
    auto stmt = Statement::prepare(db, "PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(SpoolError{"PRAGMA user_version returned no row"});
    return static_cast<int>(stmt->column_int64(0));
}

SpoolResult<void> bring_up_to(sqlite3* db, int current,
                              const std::function<SpoolResult<void>(sqlite3*, int)>& upgrade) {
    auto found = user_version(db);
    if (!found) return std::unexpected(found.error());
    // The common case ends here without taking the write lock. A file with a higher version than
    // current is left as it is.
    if (*found >= current) return {};
    auto transaction = Transaction::begin_immediate(db);
    if (!transaction) return std::unexpected(transaction.error());
    // Another process may have upgraded while this one waited for the lock. If both saw 1 and want
    // 2, the second now reads 2 and returns, rolling back an empty transaction.
    found = user_version(db);
    if (!found) return std::unexpected(found.error());
    if (*found >= current) return {};
    // The callback runs inside the open transaction, so it must not begin or commit one itself. An
    // error returned here undoes its changes.
    if (auto upgraded = upgrade(db, *found); !upgraded) return upgraded;
    // A pragma takes no parameters; the number is ours.
    const std::string set_version = "PRAGMA user_version = " + std::to_string(current);
    // The version is stored in the database file and commits with the new schema, so neither is
    // seen without the other.
    if (auto set = exec(db, set_version.c_str()); !set) return set;
    return transaction->commit();
}

}  // namespace sqlite
}  // namespace qiv
