// The notes a send to another machine adds: the outbox takes any MACHINE:PERCH,
// so a mistyped machine or a relay that is not running would otherwise show
// only as a message that never arrives.
#include "operator/views.h"

#include <algorithm>

#include "perch/naming.h"
#include "relay/relay_claim.h"
#include "relay/relay_status.h"

namespace qiv::operator_view {

std::vector<std::string> remote_send_notes(const std::string& target) {
    auto remote = parse_remote_id(target);
    if (!remote) return {};
    const auto home = home_path();
    auto status = relay::read_relay_status(home);
    if (!relay::relay_runs(home, status ? std::optional(status->pid) : std::nullopt)) {
        return {"note: no relay is running on this machine; start 'qiv relay --server URL'"};
    }
    if (status && status->machines && !std::ranges::binary_search(*status->machines, remote->machine)) {
        return {"note: no machine '" + remote->machine + "' has been seen by this machine's relay yet"};
    }
    return {};
}

}  // namespace qiv::operator_view
