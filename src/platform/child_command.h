// What CreateProcessW takes for a child: its command line and its environment
// block. Plain text work, built on every system so that the rules are tested
// everywhere; only the Windows launches use it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiv::platform {

/// The executable in double quotes (a Windows file name cannot hold one), then
/// every argument quoted so that CommandLineToArgvW gives it back unchanged;
/// terminated by one 0 code unit, as CreateProcessW may write into it.
std::u16string windows_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

/// "name=value" per pair, in UTF-16, for windows_environment_block.
std::vector<std::u16string> environment_entries(const std::vector<std::pair<std::string, std::string>>& env);

/// The environment block of a child: `entries` ("name=value") less any named
/// kHandedClaimVariable, which is ours to set, then that variable with `handed`
/// when there is one; sorted by name without regard to case, as Windows asks.
/// Each entry ends with a 0 and the block with one more (an empty block is two).
std::u16string windows_environment_block(std::vector<std::u16string> entries,
                                         const std::optional<std::u16string>& handed);

}  // namespace qiv::platform
