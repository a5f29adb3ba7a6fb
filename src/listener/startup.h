// The poll listener of one perch: start-up, then the wait loop until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "listener/sink.h"

namespace qiv {

/// What the listener does when it ends. The command line ends the whole process
/// with the listener's exit code. A host that runs listeners on its own worker
/// threads (the self-check) must outlive them, so there every end returns from
/// run_listener after its clean-up and lines, and the code is dropped.
enum class ListenerEnding { end_process, return_to_caller };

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
    ListenerEnding ending = ListenerEnding::end_process;
    /// Where delivered messages go; null: the agent's stdout (event lines).
    std::shared_ptr<EventSink> sink;
    /// A termination flag the caller can set to end the listener as Ctrl-C does
    /// (TERMINATED, in order); null: a flag of the listener's own.
    std::shared_ptr<std::atomic<bool>> terminate;
    /// A pause before each message handed to stdout, for tests that need a listener
    /// lagging behind its senders; zero (the command line's) otherwise.
    std::chrono::milliseconds event_pause{};
};

/// Runs on the calling thread. Returns only on the exit-after-batch paths; every
/// other end finishes the whole process with its exit code (unless `ending` says
/// return_to_caller). Throws FatalError for the fixed fatal conditions, and for an
/// id that cannot be a perch id (before anything is created).
void run_listener(const ListenerOptions& options);

}  // namespace qiv
