// Who a message for several perches reaches, and whether an id was ever seen.
#include "operator/views.h"

#include <algorithm>
#include <set>
#include <utility>

#include "operator/perch_listing.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "store/registry_view.h"
#include "perch/layout.h"

namespace qiv::operator_view {

namespace fs = std::filesystem;

// Joins three sources: directories under the parent, pulse files and registry rows. The set drops
// duplicates and sorts. An unreadable registry fails the call instead of giving a list that may
// lack someone.
std::expected<std::vector<std::string>, std::string> nested_perch_ids(const std::string& parent) {
    const fs::path home = home_path();
    RegistryView registry = read_registry(layout::qivery(home));
    if (registry.error) return std::unexpected(*registry.error);
    std::set<std::string> ids;
    for (auto& id : subdirectories(layout::nested_folder(layout::qivery(home), parent))) {
        if (validate_perch_id(id)) ids.insert(std::move(id));
    }
    std::vector<std::string> unlisted = pulse_file_ids(layout::pulses(home));
    for (const auto& [id, row] : registry.rows) unlisted.push_back(id);
    // These ids have no directory here to show their parent, so it is derived from the id; the
    // directories above already sit under it.
    for (auto& id : unlisted) {
        if (validate_perch_id(id) && derived_parent(id) == parent) ids.insert(std::move(id));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

// Named ids come first in their given order, then the picked ones; all wins over under. Naming b,
// with a, b and c live and a sending, gives ids b, c, picked 2 and sender_left_out true.
std::expected<Recipients, std::string> message_recipients(const std::vector<std::string>& named, bool all,
                                                          const std::optional<std::string>& under,
                                                          const std::optional<std::string>& sender) {
    Recipients found;
    auto add_once = [&](const std::string& id) {
        if (std::ranges::find(found.ids, id) == found.ids.end()) found.ids.push_back(id);
    };
    for (const auto& id : named) add_once(id);
    if (!all && !under) return found;
    auto picked = all ? live_listener_ids() : nested_perch_ids(*under);
    if (!picked) return std::unexpected(picked.error());
    for (const auto& id : *picked) {
        // Applies to picked ids alone: a sender who names itself stays in.
        if (sender && id == *sender) {
            found.sender_left_out = true;
            continue;
        }
        ++found.picked;
        add_once(id);
    }
    return found;
}

// A pulse file alone does not count as seen.
bool never_seen(const std::string& id) { return !path_exists(perch_dir_of(id)) && !registered(id); }

}  // namespace qiv::operator_view
