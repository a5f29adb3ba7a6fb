/*
 * Empties or counts a spool in a single call for the tests. The timed drain does its own SQL
 * inside one transaction, while the by-id forms check the id, turn it into a path and pass that to
 * the matching path-based call. Errors travel back as values, and a drain that fails returns no
 * messages at all.
 */
#include "spool_helpers.h"

#include <utility>

#include "perch/naming.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

constexpr std::string_view kSelectForTimedDrain =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// The return type is spelled out from the operation because the two returns differ in type: the
// error return must convert to the operation's own SpoolResult.
template <class Operation>
auto by_id(std::string_view id, Operation operation) -> decltype(operation(std::filesystem::path{})) {
    if (auto valid = validate_perch_id(id); !valid) return std::unexpected(SpoolError{valid.error()});
    return operation(perch_path(id));
}

}  // namespace

SpoolResult<std::vector<TimedMessage>> drain_messages_timed(const std::filesystem::path& perch_dir) {
    auto db = open_spool(perch_dir);
    if (!db) return std::unexpected(db.error());
    // An immediate transaction takes SQLite's write lock up front, so no other writer can change
    // the rows between the select and the marks.
    auto transaction = sqlite::Transaction::begin_immediate(db->get());
    if (!transaction) return std::unexpected(transaction.error());
    if (auto purged = purge_expired(db->get()); !purged) return std::unexpected(purged.error());
    auto select = sqlite::Statement::prepare(db->get(), kSelectForTimedDrain);
    if (!select) return std::unexpected(select.error());
    // Every row is read before any is marked: the marks change the index the
    // select walks.
    std::vector<std::int64_t> ids;
    std::vector<TimedMessage> messages;
    while (true) {
        auto has_row = select->step();
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        ids.push_back(select->column_int64(0));
        // A NULL sender or body is handed out as an empty string.
        messages.push_back(TimedMessage{select->column_text(1).value_or(""), select->column_text(2).value_or(""),
                                        select->column_int64(3)});
    }
    auto mark = sqlite::Statement::prepare(db->get(), kMark);
    if (!mark) return std::unexpected(mark.error());
    for (std::int64_t id : ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round resets before it binds.
        mark->reset();
        if (auto bound = mark->bind_int64(1, id); !bound) return std::unexpected(bound.error());
        if (auto marked = mark->run(); !marked) return std::unexpected(marked.error());
    }
    // The messages are handed out only once the marks are committed; a failed commit returns the
    // error instead of them.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return messages;
}

SpoolResult<std::vector<std::string>> drain_messages_by_id(std::string_view id) {
    return by_id(id, [](const std::filesystem::path& dir) { return drain_messages(dir); });
}

SpoolResult<std::vector<TimedMessage>> drain_messages_timed_by_id(std::string_view id) {
    return by_id(id, [](const std::filesystem::path& dir) { return drain_messages_timed(dir); });
}

SpoolResult<std::int64_t> count_pending_by_id(std::string_view id) {
    return by_id(id, [](const std::filesystem::path& dir) { return count_pending(dir); });
}

}  // namespace qiv
