#include "relay/received_ids.h"

#include "base/clock.h"

namespace qiv::relay {
namespace {

constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS received (id TEXT PRIMARY KEY, at INTEGER NOT NULL)";
/// received.db's user_version. 0: no version set; the file holds nothing yet or
/// the received table, which has had one layout since it first existed.
/// 1: the received table. Releases before the version use a version-1 file as
/// their own.
constexpr int kReceivedVersion = 1;

constexpr std::string_view kForget = "DELETE FROM received WHERE at < ?1";
constexpr std::string_view kFind = "SELECT 1 FROM received WHERE id = ?1";
constexpr std::string_view kAdd = "INSERT OR REPLACE INTO received (id, at) VALUES (?1, ?2)";

}  // namespace

SpoolResult<ReceivedIds> ReceivedIds::open(const std::filesystem::path& dir) {
    auto db = sqlite::open_wal(dir / "received.db");
    if (!db) return std::unexpected(db.error());
    // Losing the last ids to a power cut costs at most a duplicate, never a
    // message: no flush to disk on every commit.
    (void)sqlite::exec(db->get(), "PRAGMA synchronous = NORMAL");
    auto current = sqlite::bring_up_to(db->get(), kReceivedVersion,
                                       [](sqlite3* connection, int /*found*/) { return sqlite::exec(connection, kCreate); });
    if (!current) return std::unexpected(current.error());
    auto forget = sqlite::Statement::prepare(db->get(), kForget);
    if (!forget) return std::unexpected(forget.error());
    const auto kept = std::chrono::duration_cast<std::chrono::seconds>(kReceivedIdsKept).count();
    if (auto bound = forget->bind_int64(1, wall_clock_secs() - kept); !bound) return std::unexpected(bound.error());
    if (auto done = forget->run(); !done) return std::unexpected(done.error());
    return ReceivedIds(std::move(*db));
}

SpoolResult<bool> ReceivedIds::contains(std::string_view id) {
    auto find = sqlite::Statement::prepare(db_.get(), kFind);
    if (!find) return std::unexpected(find.error());
    if (auto bound = find->bind_text(1, id); !bound) return std::unexpected(bound.error());
    return find->step();
}

SpoolResult<void> ReceivedIds::add(std::string_view id) {
    auto add = sqlite::Statement::prepare(db_.get(), kAdd);
    if (!add) return std::unexpected(add.error());
    if (auto bound = add->bind_text(1, id); !bound) return bound;
    if (auto bound = add->bind_int64(2, wall_clock_secs()); !bound) return bound;
    return add->run();
}

}  // namespace qiv::relay
