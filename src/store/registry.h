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

SpoolResult<SqliteConnection> open_registry(const std::filesystem::path& qivery_dir);
SpoolResult<void> register_agent(std::string_view id, const platform::Ipv4Address& address,
                                 const std::filesystem::path& qivery_dir);
SpoolResult<void> unregister_agent(std::string_view id, const std::filesystem::path& qivery_dir);
/// Lookups answer nothing on any failure.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& qivery_dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& qivery_dir);

/// "127.0.0.1:<port>".
std::string address_text(const platform::Ipv4Address& address);
/// Parses "a.b.c.d:port"; nothing when it is not an IPv4 socket address.
std::optional<platform::Ipv4Address> parse_address(std::string_view text);

}  // namespace qiv
