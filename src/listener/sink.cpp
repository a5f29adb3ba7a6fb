#include "listener/sink.h"

#include <thread>
#include <vector>

#include "listener/event_parse.h"
#include "listener/event_writer.h"
#include "perch/home.h"

namespace qiv {

bool EventSink::is_idle(const std::filesystem::path& idle_marker) const { return path_exists(idle_marker); }

std::string EventSink::force_command(std::string_view shown_id) const {
    return "qiv poll " + std::string(shown_id) + " listen --force";
}

void EventSink::bound(std::string_view id) { set_idle_ready(id); }

std::size_t StdoutSink::hand_over(std::span<const EventMessage> messages) {
    if (pause_.count() > 0) {
        std::size_t whole = 0;
        for (const auto& message : messages) {
            std::this_thread::sleep_for(pause_);
            if (!emit_event(own_id_, message.sender, message.body, psyche_)) break;
            ++whole;
        }
        return whole;
    }
    // The whole batch in few large writes: one system call per message would
    // cost a burst more than rendering it does.
    return emit_events(own_id_, messages, psyche_);
}

}  // namespace qiv
