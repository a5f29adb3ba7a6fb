#include "accept_message.h"

#include <deque>
#include <map>
#include <utility>

namespace qiv {

std::optional<std::string> accept_message(Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
    // Texts read in the same wait as the one handed out, per endpoint; an entry
    // goes once empty, so a later endpoint at the same address starts afresh.
    static std::map<const Endpoint*, std::deque<std::string>> queued;
    auto& received = queued[&endpoint];
    if (received.empty()) {
        for (auto& frame : accept_messages(endpoint, deadline)) {
            acknowledge(frame);
            received.push_back(std::move(frame.text));
        }
    }
    std::optional<std::string> text;
    if (!received.empty()) {
        text = std::move(received.front());
        received.pop_front();
    }
    if (received.empty()) queued.erase(&endpoint);
    return text;
}

}  // namespace qiv
