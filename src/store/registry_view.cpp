/*
 * Copies the whole agents table into a map through read_database, so unlike open_registry it
 * neither creates nor upgrades anything. A missing file gives an empty view, a failed read sets
 * its error.
 */
#include "store/registry_view.h"

#include <utility>

#include "perch/home.h"
#include "store/read_only_db.h"
#include "store/sqlite.h"
#include "perch/layout.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> as_pid(std::int64_t value) {
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

RegistryView read_registry(const fs::path& qivery) {
    RegistryView registry;
    const fs::path file = layout::registry(qivery);
    if (!path_exists(file)) return registry;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        // The callback can run again after the file changed; rows from the earlier attempt must
        // not survive.
        registry.rows.clear();
        auto stmt = sqlite::Statement::prepare(db, "SELECT id, address, pid, started FROM agents");
        if (!stmt) return std::unexpected(stmt.error());
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            RegistryRow entry;
            entry.address = stmt->column_text(1).value_or("");
            // A pid that is no integer or out of range stays empty, and the row is still listed.
            if (stmt->column_is_integer(2)) entry.pid = as_pid(stmt->column_int64(2));
            entry.started = stmt->column_text(3).value_or("");
            registry.rows[stmt->column_text(0).value_or("")] = std::move(entry);
        }
    });
    // Rows read before the failure stay in the view, so they may be incomplete when error is set.
    if (!read) registry.error = read.error().message;
    return registry;
}

}  // namespace qiv
