// The poll listener of one perch: start-up, then the wait loop until it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qiv {

struct ListenerOptions {
    std::string id;
    std::string mode = "msg";
    bool force = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t poll_interval_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> wake_timeout_secs;
    bool exit_after_batch = false;
    std::optional<std::string> parent;
};

/// Runs on the calling thread. Returns only on the exit-after-batch paths; every
/// other end finishes the whole process with its exit code. Throws FatalError for
/// the fixed fatal conditions.
void run_listener(const ListenerOptions& options);

}  // namespace qiv
