// Running an executable as a child that shares this process's console.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qiv {

/// Starts exe with args and env (empty env: inherit), waits, returns the exit code
/// or the launch error text. `claim`, when given, is passed on to the child
/// (platform::adopt_handed_claim).
std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env,
                                                   const platform::FileLock* claim = nullptr);

}  // namespace qiv
