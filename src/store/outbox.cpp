#include "store/outbox.h"

#include <optional>
#include <system_error>

#include "perch/home.h"
#include "perch/naming.h"
#include "platform/platform.h"
#include "store/spool.h"
#include "store/sqlite.h"

namespace qiv {
namespace {

constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC "
    "LIMIT ?1";
constexpr std::string_view kSelectHeld =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred <> 0 ORDER BY id ASC";
constexpr std::string_view kRemove = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view kHoldBack = "UPDATE messages SET deferred = 1 WHERE id = ?1";

SpoolResult<void> run_on_row(std::string_view statement, std::int64_t id) {
    auto db = open_spool(outbox_dir());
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
    std::string text;
    text.reserve(target.size() + 1 + body.size());
    text.append(target).append("\n").append(body);
    return enqueue_message(outbox_dir(), sender, text);
}

namespace {

/// The rows `select` gives (optionally bound to a limit), split into target and body.
SpoolResult<std::vector<OutboxRow>> select_outbox(std::string_view select, std::optional<std::size_t> limit) {
    auto db = open_spool(outbox_dir());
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
        std::string text = stmt->column_text(2).value_or("");
        row.created_at = stmt->column_int64(3);
        if (auto line_end = text.find('\n'); line_end != std::string::npos) {
            row.target = text.substr(0, line_end);
            row.body = text.substr(line_end + 1);
        } else {
            row.body = std::move(text);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

SpoolResult<std::vector<OutboxRow>> pending_outbox(std::size_t limit) { return select_outbox(kSelectPending, limit); }

SpoolResult<std::vector<OutboxRow>> held_outbox() { return select_outbox(kSelectHeld, std::nullopt); }

SpoolResult<void> remove_sent(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto db = open_spool(outbox_dir());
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

SpoolResult<std::int64_t> count_outbox() { return count_pending(outbox_dir()); }

}  // namespace qiv
