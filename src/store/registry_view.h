// The registry of listeners as a reader sees it: every row, read through a
// read-only connection that leaves nothing behind (read_only_db.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qiv {

struct RegistryRow {
    std::string address;
    std::optional<std::uint32_t> pid;
    std::string started;
};

struct RegistryView {
    std::map<std::string, RegistryRow> rows;  // by perch id
    std::optional<std::string> error;         // the engine's text when the registry cannot be read
};

/// The rows of qivery/.registry; none, and no error, when there is no registry.
RegistryView read_registry(const std::filesystem::path& qivery);

}  // namespace qiv
