// Whole seconds of the wall clock for the storage modules (spool timestamps and
// TTLs, registry start times). Same reading as the pulse clock; kept here so that
// the storage layer does not reach into the command modules.
#pragma once

#include <cstdint>

namespace qiv {

/// Seconds since the UNIX epoch; throws FatalError "System clock before UNIX epoch".
std::int64_t wall_clock_secs();

}  // namespace qiv
