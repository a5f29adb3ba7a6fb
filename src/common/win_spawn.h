// Finding the installed copy of qiv through the host's plugin list, and running it
// as a child that shares this process's console.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace qiv {

/// "qiv.exe" on Windows, "qiv" elsewhere.
std::string_view installed_exe_name();

std::optional<std::filesystem::path> find_installed_exe();
std::optional<std::string> read_install_path(const nlohmann::json& document);
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);
/// The installed executable when it exists and is not the running one.
std::optional<std::filesystem::path> handoff_available();

/// The quoted UTF-16 command line, terminated by one 0 code unit.
std::u16string build_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);
/// "name=value" + 0 per pair, then one more 0; nothing for an empty list.
std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env);

/// Starts exe with args and env (empty env: inherit), waits, returns the exit code
/// or the launch error text.
std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env);


}  // namespace qiv
