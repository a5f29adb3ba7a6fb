/*
 * Packs the executable, arguments, environment and optional claim into one platform launch
 * request, and returns the platform's answer unchanged, whether exit code or error text.
 */
#include "launch/child_launch.h"

namespace qiv {

std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env,
                                                   const platform::FileLock* claim) {
    platform::ChildLaunch launch{
        .exe = exe,
        .args = args,
        .env = env,
        .claim = claim,
    };
    return platform::run_child_and_wait(launch);
}

}  // namespace qiv
