// Handing a running listener over to a newer installed executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qiv {

class AgentListener;

/// "poll", id, "listen", then "--psyche" / "--live" / nothing.
std::vector<std::string> child_arguments(std::string_view id, bool live, bool psyche);

/// `current` less QIV_HANDOFF_CHILD and YRN_TRAMPOLINE_GUARD (any letter case),
/// then both appended with "1".
std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& current);

struct HandoffContext {
    std::string_view id;
    bool live;
    bool psyche;
    const std::filesystem::path& ready_file;
    AgentListener& listener;
    /// The listener's claim, which the child serves under (null: it holds none).
    const platform::FileLock* claim = nullptr;
};

/// Defer (2), bubble (42) or respawn loop; returns the exit code the process must
/// end with. Never returns to the wait loop.
int run_handoff(HandoffContext context, std::filesystem::path target);

}  // namespace qiv
