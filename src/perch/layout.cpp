/*
 * Joins fixed names and ids onto a base folder the caller passes: the home, the qivery folder
 * inside it, or one perch's folder. Ids are not validated here, so a caller has to do that before
 * a name becomes a path component. The perches share the qivery folder with the registry and the
 * settings, which is why reserved_in_qivery exists.
 */
#include "perch/layout.h"

#include <algorithm>
#include <string>

#include "perch/home.h"

namespace qiv::layout {

fs::path qivery(const fs::path& home) { return home / "qivery"; }
fs::path pulses(const fs::path& home) { return home / "pulses"; }
fs::path claims(const fs::path& home) { return home / "claims"; }

namespace {
constexpr std::string_view kRegistryName = ".registry";
constexpr std::string_view kSettingsName = "settings.json";
}  // namespace

fs::path registry(const fs::path& qivery) { return qivery / kRegistryName; }
fs::path settings(const fs::path& qivery) { return qivery / kSettingsName; }

// Only `name` is lowered, so the reserved names must be lower case themselves: ".Registry-WAL"
// matches ".registry-wal".
bool reserved_in_qivery(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto same = [&](std::string_view reserved) {
        // Comparing sizes first keeps std::equal from running past the end of a shorter reserved
        // name.
        return name.size() == reserved.size() &&
               std::equal(name.begin(), name.end(), reserved.begin(), [&](char a, char b) { return lower(a) == b; });
    };
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        if (same(std::string(kRegistryName) + std::string(suffix))) return true;
    }
    return same(kSettingsName);
}
fs::path flat_perch(const fs::path& qivery, std::string_view id) { return qivery / path_from_utf8(id); }
// Nested perches lie inside the parent's own folder: parent "lead" gives lead/nested.
fs::path nested_folder(const fs::path& qivery, std::string_view parent) {
    return flat_perch(qivery, parent) / "nested";
}
fs::path nested_perch(const fs::path& qivery, std::string_view parent, std::string_view id) {
    return nested_folder(qivery, parent) / path_from_utf8(id);
}
// The ending is appended as text, so a dot in the id survives: "a.b" gives "a.b.json".
fs::path pulse_file(const fs::path& home, std::string_view id) {
    return pulses(home) / path_from_utf8(std::string(id) + ".json");
}
fs::path claim_lock(const fs::path& home, std::string_view id) {
    return claims(home) / path_from_utf8(std::string(id) + ".lock");
}

fs::path info_json_in(const fs::path& perch_dir) { return perch_dir / "info.json"; }
fs::path ready_in(const fs::path& perch_dir) { return perch_dir / "ready"; }
fs::path idle_marker_in(const fs::path& perch_dir) { return perch_dir / ".idle-ready"; }
fs::path has_messages_in(const fs::path& perch_dir) { return perch_dir / ".has-messages"; }

}  // namespace qiv::layout
