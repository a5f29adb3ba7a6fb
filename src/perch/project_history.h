// The projects a perch has worked in: names from the enclosing git repository (or
// the directory's own name), the current branch, and the merge into the
// "project_history" member of the perch's flat info.json. Nothing here reports a
// failure or prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv {

std::vector<std::string> project_names_for_current_dir();
/// The same for a given directory (the current one in the listener).
std::vector<std::string> project_names_for_dir(const std::filesystem::path& dir);
std::optional<std::string> git_root_name(const std::filesystem::path& dir);
std::optional<std::string> git_remote_repo_name(const std::filesystem::path& dir);
std::optional<std::string> repo_name_from_url(std::string_view url);
std::string git_branch(const std::filesystem::path& dir);

/// Merges `names` into the record at flat_info_json_path(id); true only when a
/// changed record was written.
bool update_project_history(std::string_view id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);

/// The merge itself on a history array, with `now` as the time text. Returns the
/// new history (pure; used by update_project_history).
nlohmann::ordered_json merge_project_history(const nlohmann::ordered_json& history,
                                             const std::vector<std::string>& names,
                                             const std::optional<std::string>& branch, const std::string& now);

/// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();

}  // namespace qiv
