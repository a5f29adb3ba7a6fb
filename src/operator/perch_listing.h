// Which perch ids a home names besides its perch directories: the ids that only
// have a pulse file or a claim, and the parent a nested id's perch would have.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qiv::operator_view {

/// The parent a nested id's perch would have (where perch_path puts it).
std::optional<std::string> derived_parent(const std::string& id);

/// Ids that have a pulse file in `pulses` ("<id>.json").
std::vector<std::string> pulse_file_ids(const std::filesystem::path& pulses);

/// Ids that have a claim file in home/claims ("<id>.lock").
std::vector<std::string> claimed_ids(const std::filesystem::path& home);

/// The names of the directories in `dir`; none when it cannot be listed.
std::vector<std::string> subdirectories(const std::filesystem::path& dir);

}  // namespace qiv::operator_view
