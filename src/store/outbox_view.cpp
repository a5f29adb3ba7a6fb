#include "store/outbox_view.h"

#include <algorithm>
#include <utility>

#include "perch/home.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

bool has_outbox_table(sqlite3* db) {
    auto stmt = sqlite::Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'outbox'");
    if (!stmt) return false;
    auto row = stmt->step();
    return row && *row;
}

/// Every row of the outbox table: counted, and the held ones named.
SpoolResult<void> read_outbox_table(sqlite3* db, OutboxView& view) {
    if (!has_outbox_table(db)) return {};
    auto stmt = sqlite::Statement::prepare(db, "SELECT id, target, body, created_at, held FROM outbox ORDER BY id ASC");
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        ++view.summary.waiting;
        if (stmt->column_int64(4) == 0) continue;
        ++view.summary.deferred;
        std::string target = stmt->column_text(1).value_or("");
        // A row moved from the messages table without a target line is named by its
        // text, as it was while it sat there.
        if (target.empty()) target = stmt->column_text(2).value_or("");
        view.held.push_back(HeldOutboxEntry{stmt->column_int64(0), std::move(target), stmt->column_int64(3)});
    }
}

/// The rows an earlier release's send left in the messages table: their body is
/// the target, a line feed and the message.
SpoolResult<void> read_old_rows(sqlite3* db, OutboxView& view) {
    auto rows = pending_rows_in(db);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        ++view.summary.waiting;
        if (!row.deferred) continue;
        ++view.summary.deferred;
        view.held.push_back(HeldOutboxEntry{row.row, row.body.substr(0, row.body.find('\n')), row.created_at});
    }
    return {};
}

}  // namespace

OutboxView view_outbox(const fs::path& dir) {
    OutboxView view;
    const fs::path file = dir / "spool.db";
    if (!path_exists(file)) return view;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        view = OutboxView{};
        if (auto old_rows = read_old_rows(db, view); !old_rows) return old_rows;
        return read_outbox_table(db, view);
    });
    if (!read) {
        view = OutboxView{};
        view.summary.state = unread_state(read.error().kind);
        view.summary.error = read.error().message;
        return view;
    }
    view.summary.state = SpoolSummary::State::ok;
    std::stable_sort(view.held.begin(), view.held.end(),
                     [](const HeldOutboxEntry& a, const HeldOutboxEntry& b) { return a.row < b.row; });
    return view;
}

}  // namespace qiv
