/*
 * Looks for a reply in a spool file in two steps: newest_message_id takes a mark before the
 * question goes out, and first_message_from then searches above it. A missing file or table counts
 * as an empty spool, not as a failure.
 */
#include "store/reply_view.h"

#include <utility>

#include "perch/home.h"
#include "store/sqlite.h"

namespace qiv {

std::expected<std::int64_t, ReadFailure> newest_message_id(const std::filesystem::path& file) {
    if (!path_exists(file)) return 0;
    std::int64_t newest = 0;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        // read_database may repeat the callback, and the early return below would otherwise leave
        // the previous attempt's value.
        newest = 0;
        if (!sqlite::has_table(db, "messages")) return {};
        // MAX over an empty table is NULL, which becomes 0, a mark below the ids SQLite assigns.
        auto stmt = sqlite::Statement::prepare(db, "SELECT COALESCE(MAX(id), 0) FROM messages");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row) newest = stmt->column_int64(0);
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return newest;
}

std::expected<std::optional<SpoolMessage>, ReadFailure> first_message_from(const std::filesystem::path& file,
                                                                           std::string_view from, std::int64_t after) {
    if (!path_exists(file)) return std::nullopt;
    std::optional<SpoolMessage> found;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        // As above, a repeated run must not keep a message from an earlier attempt.
        found.reset();
        if (!sqlite::has_table(db, "messages")) return {};
        // The range on the primary key reads only the rows written since the mark.
        auto stmt = sqlite::Statement::prepare(
            db, "SELECT id, from_id, body, created_at FROM messages WHERE id > ?1 AND from_id = ?2 ORDER BY id LIMIT 1");
        if (!stmt) return std::unexpected(stmt.error());
        // The bound is exclusive: with mark 7 and rows 8 from another sender and 9 and 11 from
        // this one, the result is 9, and passing 9 next finds 11.
        if (auto bound = stmt->bind_int64(1, after); !bound) return bound;
        if (auto bound = stmt->bind_text(2, from); !bound) return bound;
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            found = SpoolMessage{.id = stmt->column_int64(0),
                                 .from = stmt->column_text(1).value_or(""),
                                 .body = stmt->column_text(2).value_or(""),
                                 .created_at = stmt->column_int64(3)};
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return found;
}

}  // namespace qiv
