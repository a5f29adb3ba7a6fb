#include "listener/sink.h"

#include <thread>

#include "listener/events.h"

namespace qiv {

std::size_t StdoutSink::hand_over(std::span<const Delivered> messages) {
    std::size_t whole = 0;
    for (const auto& message : messages) {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        if (!emit_event(own_id_, message.sender, message.body, psyche_)) break;
        ++whole;
    }
    return whole;
}

}  // namespace qiv
