// The shared agent registry: .registry in the qivery directory, one row per
// listening agent. Each operation opens and closes its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"
#include "store/sqlite.h"

namespace qiv {

/// One listener's row as a single read found it (or as it wrote it): what a
/// guarded removal matches on.
struct AgentRow {
    std::string address;
    std::int64_t pid = 0;  // as stored
    /// The pid, when the stored value is one.
    std::optional<std::uint32_t> listener_pid() const;
    bool operator==(const AgentRow&) const = default;
};

SpoolResult<SqliteConnection> open_registry(const std::filesystem::path& qivery_dir);
/// Registers (or replaces) the row of `id` with `address` and this process's pid;
/// returns the row written.
SpoolResult<AgentRow> register_agent(std::string_view id, const platform::Ipv4Address& address,
                                     const std::filesystem::path& qivery_dir);
/// Removes the row of `id` only while it is still `row`: a row a new listener wrote
/// meanwhile (another pid or address) stays. Removing a row that is gone succeeds.
SpoolResult<void> unregister_agent(std::string_view id, const AgentRow& row, const std::filesystem::path& qivery_dir);
/// Removes the row of `id` whatever it holds: only for a caller that holds the
/// perch's claim, so that no listener can have registered it meanwhile.
SpoolResult<void> unregister_agent(std::string_view id, const std::filesystem::path& qivery_dir);
/// The row of `id`, read at once; nothing on any failure, or when its pid column
/// holds no integer.
std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& qivery_dir);
/// Lookups answer nothing on any failure.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& qivery_dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& qivery_dir);

/// "127.0.0.1:<port>".
std::string address_text(const platform::Ipv4Address& address);
/// Parses "a.b.c.d:port"; nothing when it is not an IPv4 socket address.
std::optional<platform::Ipv4Address> parse_address(std::string_view text);

}  // namespace qiv
