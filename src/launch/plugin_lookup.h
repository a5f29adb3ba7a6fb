// Finding the installed copy of qiv through the host's plugin list: the handoff
// target of a running listener.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qiv {

/// "qiv.exe" on Windows, "qiv" elsewhere.
std::string_view installed_exe_name();

std::optional<std::filesystem::path> find_installed_exe();
std::optional<std::string> read_install_path(const nlohmann::json& document);
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);
/// The installed executable when it exists and is not the running one.
std::optional<std::filesystem::path> handoff_available();

}  // namespace qiv
