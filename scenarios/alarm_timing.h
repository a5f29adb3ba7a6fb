// The listener thread of a scenario and the watch for its pulse to fire.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace qiv::selfcheck {

/// A scenario's listener thread. The process must not end while the thread is on
/// its way out (ending a process then can hang it under Wine), so finish() joins
/// it once it has ended on its own; one that runs on, or an owner dropped early (a
/// failed assertion), leaves it detached to run until the process ends.
class ListenerThread {
public:
    ListenerThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended)
        : thread_(std::move(thread)), ended_(std::move(ended)) {}
    ListenerThread(ListenerThread&&) = default;
    ListenerThread& operator=(ListenerThread&&) = delete;
    ~ListenerThread();

    /// Waits up to `grace` for the listener to end (remove its perch first), then
    /// joins it; detaches it when it is still running.
    void finish(std::chrono::milliseconds grace);

private:
    std::thread thread_;
    std::shared_ptr<const std::atomic<bool>> ended_;
};

/// Starts a worker thread running the perch's poll listener as the scenarios need
/// it. A fatal listener error ends only that thread, with its text on stderr.
/// Errors: the thread could not be started.
std::expected<ListenerThread, std::string> spawn_listener(std::string id);

/// True as soon as the perch's pulse file reads "[]" or an undelivered
/// "TIMED PULSE " message waits in its spool; false once `timeout` has run out.
/// Throws std::overflow_error when the deadline cannot be represented.
bool wait_for_fire(const std::string& id, std::chrono::milliseconds timeout);

}  // namespace qiv::selfcheck
