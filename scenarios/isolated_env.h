// The self-check's throw-away home and the per-scenario perch ids.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qiv::selfcheck {

/// Creates the isolated root under the temp dir once per process and points HOME,
/// USERPROFILE, YRN_HOME and YRN_TRAMPOLINE_GUARD at it. Callers on other threads
/// wait until it is done. A variable that cannot be set fails this call and every
/// later one with the same text.
std::expected<void, std::string> ensure_isolated_env();

/// Removes the isolated root with everything in it, if it was created. Listener
/// threads may still hold files there for a moment after their perch is gone
/// (Windows refuses to remove an open file), so it tries again for a few seconds.
/// True when nothing is left.
bool remove_isolated_env();

/// "<tag>-<pid>-<nanoseconds since the epoch>".
std::string unique_perch_id(std::string_view tag);

/// Removes the perch's pulse file and its flat directory; failures are ignored.
void cleanup_perch(std::string_view id);

}  // namespace qiv::selfcheck
