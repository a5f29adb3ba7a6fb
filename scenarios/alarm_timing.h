// The listener thread of a scenario and the watch for its pulse to fire.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <thread>

namespace qiv::selfcheck {

/// Starts a worker thread running the perch's poll listener as the scenarios need
/// it. A fatal listener error ends only that thread, with its text on stderr.
/// Errors: the thread could not be started.
std::expected<std::thread, std::string> spawn_listener(std::string id);

/// True as soon as the perch's pulse file reads "[]" or an undelivered
/// "TIMED PULSE " message waits in its spool; false once `timeout` has run out.
/// Throws std::overflow_error when the deadline cannot be represented.
bool wait_for_fire(const std::string& id, std::chrono::milliseconds timeout);

}  // namespace qiv::selfcheck
