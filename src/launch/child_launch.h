// Running an executable as a child that shares this process's console: its
// Windows command line and environment block, and the launch itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qiv {

/// The quoted UTF-16 command line, terminated by one 0 code unit.
std::u16string build_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);
/// "name=value" + 0 per pair, then one more 0; nothing for an empty list.
std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env);

/// Starts exe with args and env (empty env: inherit), waits, returns the exit code
/// or the launch error text. `claim`, when given, is passed on to the child
/// (platform::adopt_handed_claim).
std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env,
                                                   const platform::FileLock* claim = nullptr);

}  // namespace qiv
