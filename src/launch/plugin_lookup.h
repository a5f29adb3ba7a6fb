// Finding the installed copy of qiv through the host's plugin list: the handoff
// target of a running listener.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace qiv {

/// "qiv.exe" on Windows, "qiv" elsewhere.
std::string_view installed_exe_name();

std::optional<std::filesystem::path> find_installed_exe();
struct PluginListCache;
std::optional<std::filesystem::path> find_installed_exe(PluginListCache& cache);
std::optional<std::string> read_install_path(const nlohmann::json& document);
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);
/// The installed executable when it exists and is not the running one.
std::optional<std::filesystem::path> handoff_available();

/// What the plugin list said when it was last read, kept by a caller that asks
/// every turn: the list is read and parsed again only when its stamp moves (and
/// a stamp that had not settled when read is never trusted).
struct PluginListCache {
    std::optional<platform::FileStamp> stamp;
    std::optional<std::string> install_path;
    /// Where the list lives, found from the profile on the first ask.
    std::optional<std::filesystem::path> list;
    bool located = false;
};
std::optional<std::filesystem::path> handoff_available(PluginListCache& cache);

}  // namespace qiv
