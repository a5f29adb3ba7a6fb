/*
 * Turns file and directory names under a home into lists of perch ids, and works out a nested id's
 * parent from the id alone. The listings come in directory order, unsorted, and an error while
 * listing ends the loop with the names found so far.
 */
#include "operator/perch_listing.h"

#include <system_error>
#include <utility>

#include "perch/home.h"
#include "perch/naming.h"
#include "perch/layout.h"

namespace qiv::operator_view {

namespace fs = std::filesystem;

// Worker and psyche ids carry their parent; an id of another kind gives nothing.
std::optional<std::string> derived_parent(const std::string& id) {
    PerchKind kind = perch_kind(id);
    if (kind != PerchKind::Worker && kind != PerchKind::Psyche) return std::nullopt;
    return derive_parent(id, kind);
}

std::vector<std::string> pulse_file_ids(const fs::path& pulses) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(pulses, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!name.ends_with(".json")) continue;
        // Cuts the 5 characters of ".json": "a.json" gives "a".
        std::string id = name.substr(0, name.size() - 5);
        std::error_code kind_ec;
        // The name is checked because other files may lie here, and a directory named like a pulse
        // file is passed over.
        if (validate_perch_id(id) && it->is_regular_file(kind_ec)) ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> claimed_ids(const fs::path& home) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(layout::claims(home), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!name.ends_with(".lock")) continue;
        // ".lock" is 5 characters long as well.
        std::string id = name.substr(0, name.size() - 5);
        if (validate_perch_id(id)) ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> subdirectories(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) names.push_back(path_text(it->path().filename()));
    }
    return names;
}

}  // namespace qiv::operator_view
