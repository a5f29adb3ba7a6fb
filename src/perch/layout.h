// Where everything lies under a home, computed and never created: a reader that
// only looks (status, forget's report, the MCP views) must not make a home or a
// folder appear by looking. What must exist is made by the ensure_* calls of
// perch/home.h.
#pragma once

#include <filesystem>
#include <string_view>

namespace qiv::layout {

namespace fs = std::filesystem;

fs::path qivery(const fs::path& home);   // the perches and the registry
fs::path pulses(const fs::path& home);   // one "<id>.json" pulse file per perch
fs::path claims(const fs::path& home);   // one "<id>.lock" claim per perch

/// The shared registry database inside the qivery folder.
fs::path registry(const fs::path& qivery);
/// The home's settings (settings.json) inside the qivery folder.
fs::path settings(const fs::path& qivery);
/// True when `name` is one of qiv's own entries in the qivery folder (the registry,
/// the files the database engine keeps beside it, the settings), compared as a file system
/// that ignores case would: no perch may take such a name.
bool reserved_in_qivery(std::string_view name);
/// The perch of an id without a parent.
fs::path flat_perch(const fs::path& qivery, std::string_view id);
/// The folder of the nested perches of `parent`.
fs::path nested_folder(const fs::path& qivery, std::string_view parent);
fs::path nested_perch(const fs::path& qivery, std::string_view parent, std::string_view id);
fs::path pulse_file(const fs::path& home, std::string_view id);
fs::path claim_lock(const fs::path& home, std::string_view id);

fs::path info_json_in(const fs::path& perch_dir);
fs::path ready_in(const fs::path& perch_dir);
fs::path idle_marker_in(const fs::path& perch_dir);
fs::path has_messages_in(const fs::path& perch_dir);

}  // namespace qiv::layout

namespace qiv {
using layout::info_json_in;
using layout::ready_in;
}  // namespace qiv
