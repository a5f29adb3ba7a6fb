// The local-time text that the registry's start time, info.json's "started" and
// the wake-up line share. Local time comes from the system, so it sits on the
// platform layer rather than in base.
#pragma once

#include <string>
#include <string_view>

namespace qiv {

/// Local "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by the UTC offset.
std::string local_timestamp();
/// The zone label for an offset in seconds east of UTC.
std::string_view zone_label(int utc_offset_secs);

}  // namespace qiv
