/*
 * Stores one row per agent id in an SQLite table and converts socket addresses to and from the
 * text kept there. Every database operation goes through open_registry, which brings the table
 * into being when needed, so even a lookup may write to disk. Registering and unregistering pass
 * each failure to the caller, while the lookups turn a failure and a missing row alike into an
 * empty result. The row that register_agent returns is the one to keep for the guarded
 * unregister_agent.
 */
#include "store/registry.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/timestamp.h"
#include "store/sqlite.h"
#include "perch/layout.h"

namespace qiv {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
/// The registry's user_version. 0: no version set; the file holds nothing yet or
/// the agents table, which has had one layout since the first release.
/// 1: the agents table. Releases before the version use a version-1 file as
/// their own.
constexpr int kRegistryVersion = 1;

// The id is the primary key, so registering an id again replaces its old row instead of failing or
// adding a second one.
constexpr std::string_view kRegister = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kUnregisterRow = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
constexpr std::string_view kRowLookup = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kAddressLookup = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kPidLookup = "SELECT pid FROM agents WHERE id = ?1";

/// Opens the registry, runs `sql` with the id bound to ?1 and steps to the first
/// row; `read` turns that row into a value. Any failure or no row: nothing.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& qivery_dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
    auto db = open_registry(qivery_dir);
    if (!db) return std::nullopt;
    // Declared after the connection and so destroyed before it: SQLite wants its statements
    // finalized before the connection closes.
    auto stmt = sqlite::Statement::prepare(db->get(), sql);
    if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
    auto has_row = stmt->step();
    // Two different outcomes end here: the step failed, or it worked and no row has this id.
    if (!has_row || !*has_row) return std::nullopt;
    return read(*stmt);
}

}  // namespace

SpoolResult<SqliteConnection> open_registry(const std::filesystem::path& qivery_dir) {
    auto db = sqlite::open_wal(layout::registry(qivery_dir));
    if (!db) return db;
    // The version found does not matter: the statement creates the table only if it is absent, so
    // it suits an empty file and one that already has the table.
    auto current = sqlite::bring_up_to(db->get(), kRegistryVersion,
                                       [](sqlite3* connection, int /*found*/) { return sqlite::exec(connection, kCreateTable); });
    if (!current) return std::unexpected(current.error());
    return db;
}

std::optional<std::uint32_t> AgentRow::listener_pid() const {
    // The column holds 64 signed bits, so the range is checked before narrowing: 4294967295
    // passes, while 4294967296 would otherwise be cut to 0 and -1 would become 4294967295.
    if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

SpoolResult<AgentRow> register_agent(std::string_view id, const platform::Ipv4Address& address,
                                     const std::filesystem::path& qivery_dir) {
    // The same values are bound below and returned, because a guarded removal compares address and
    // pid exactly.
    AgentRow row{.address = address_text(address), .pid = platform::current_pid()};
    auto db = open_registry(qivery_dir);
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(db->get(), kRegister);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, id); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind_text(2, row.address); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind_int64(3, row.pid); !bound) return std::unexpected(bound.error());
    // The start time is stored but is not part of AgentRow, so the guarded removal does not
    // compare it.
    if (auto bound = stmt->bind_text(4, local_timestamp()); !bound) return std::unexpected(bound.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return row;
}

SpoolResult<void> unregister_agent(std::string_view id, const AgentRow& row, const std::filesystem::path& qivery_dir) {
    // One statement: the match and the removal cannot be split by another writer.
    auto db = open_registry(qivery_dir);
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(db->get(), kUnregisterRow);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, id); !bound) return bound;
    if (auto bound = stmt->bind_text(2, row.address); !bound) return bound;
    if (auto bound = stmt->bind_int64(3, row.pid); !bound) return bound;
    return stmt->run();
}

std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& qivery_dir) {
    return lookup(kRowLookup, id, qivery_dir, [](const sqlite::Statement& row) -> std::optional<AgentRow> {
        auto address = row.column_text(0);
        // The pid stays as stored, without a range check: even a row whose pid is out of range can
        // be matched and removed. Only listener_pid() narrows it.
        if (!address || !row.column_is_integer(1)) return std::nullopt;
        return AgentRow{.address = std::move(*address), .pid = row.column_int64(1)};
    });
}

SpoolResult<void> unregister_agent(std::string_view id, const std::filesystem::path& qivery_dir) {
    auto db = open_registry(qivery_dir);
    if (!db) return std::unexpected(db.error());
    auto stmt = sqlite::Statement::prepare(db->get(), kUnregister);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, id); !bound) return bound;
    return stmt->run();
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& qivery_dir) {
    return lookup(kAddressLookup, id, qivery_dir,
                  [](const sqlite::Statement& row) { return row.column_text(0); });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& qivery_dir) {
    return lookup(kPidLookup, id, qivery_dir, [](const sqlite::Statement& row) -> std::optional<std::uint32_t> {
        if (!row.column_is_integer(0)) return std::nullopt;
        std::int64_t pid = row.column_int64(0);
        if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(pid);
    });
}

std::string address_text(const platform::Ipv4Address& address) {
    // The first octet sits in the highest byte: host 0x7F000001 gives 127, 0, 0 and 1.
    return std::to_string((address.host >> 24) & 0xFF) + "." + std::to_string((address.host >> 16) & 0xFF) + "." +
           std::to_string((address.host >> 8) & 0xFF) + "." + std::to_string(address.host & 0xFF) + ":" +
           std::to_string(address.port);
}

std::optional<platform::Ipv4Address> parse_address(std::string_view text) {
    // Strict decimal only: four octets without leading zeros, a colon, a port.
    auto number = [&](std::string_view part, std::uint32_t max) -> std::optional<std::uint32_t> {
        // Five digits are enough for a port and cannot overflow 32 bits. "0" passes, "01" does
        // not.
        if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is no digit, so the end must be checked
        // too, or "80x" would pass as 80.
        if (ec != std::errc() || end != part.data() + part.size() || value > max) return std::nullopt;
        return value;
    };
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = number(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::uint32_t value = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // The last octet takes all that is left. With "1.2.3.4.5" that is "4.5", which number()
        // refuses, so a fifth part cannot slip through.
        std::size_t dot = octet < 3 ? host.find('.') : host.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto part = number(host.substr(0, dot), 255);
        if (!part) return std::nullopt;
        // Each octet pushes the earlier ones up a byte, the reverse of address_text: 1, 2, 3, 4
        // becomes 0x01020304.
        value = (value << 8) | *part;
        host.remove_prefix(octet < 3 ? dot + 1 : dot);
    }
    if (!host.empty()) return std::nullopt;
    return platform::Ipv4Address{value, static_cast<std::uint16_t>(*port)};
}

}  // namespace qiv
