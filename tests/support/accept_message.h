// One received text at a time from an endpoint, for tests that speak to it as a
// sender would: every frame is acknowledged at once, as the listener does once a
// message is printed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "wire/endpoint.h"

namespace qiv {

/// accept_messages for one text, acknowledged at once: a text already received is
/// handed out at once; the others stay queued for the next call on `endpoint`.
std::optional<std::string> accept_message(Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);

}  // namespace qiv
