/*
 * Decides whether a listener has been asked to end, and ends it in order. check_termination looks
 * at three signals in turn: the interrupt flag, a missing ready file, then a stop file. The first
 * one found closes the listener and yields its exit code.
 */
#include "listener/stop_requests.h"

#include <string>

#include "listener/status_lines.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "listener/registration.h"

namespace qiv {
namespace {

// Closes before it prints, so whoever reads TERMINATED finds the listener already closed. A
// requested end counts as success, hence 0.
int terminate_listener(std::string_view id, AgentListener& listener) {
    close_listener(listener);
    print_status(kMarkStop, "TERMINATED:" + std::string(id));
    return 0;
}

}  // namespace

fs::path stop_file_path(std::string_view id, const fs::path& qivery_dir) {
    return perch_path_in(qivery_dir, id) / ".stop";
}

bool stop_requested(std::string_view id, const fs::path& qivery_dir) {
    return path_exists(stop_file_path(id, qivery_dir));
}

void clear_stop_file(std::string_view id, const fs::path& qivery_dir) {
    remove_file_quietly(stop_file_path(id, qivery_dir));
}

// Once this returns true, `flag` must stay alive until the process ends.
bool install_ctrl_c_handler(std::atomic<bool>& flag) { return platform::install_interrupt_handler(flag); }

// Test the result for presence, not for its value: an ending gives 0, while nullopt means carry
// on. With the ready file gone, a stop file present as well is not consumed.
std::optional<int> check_termination(TerminationContext context) {
    if (context.flag.load(std::memory_order_seq_cst)) {
        auto cause = platform::interrupt_cause();
        trace_line("[TRACE] ending: interrupted (" + std::string(cause.empty() ? "interrupt" : cause) + ")");
        remove_file_quietly(context.ready_file);
        return terminate_listener(context.id, context.listener);
    }
    // Someone removed the ready file to end us; leave the perch as they left it.
    if (!path_exists(context.ready_file)) {
        trace_line("[TRACE] ending: ready file removed");
        return terminate_listener(context.id, context.listener);
    }
    if (path_exists(context.stop_file)) {
        trace_line("[TRACE] ending: stop file");
        // Consumed, so that the next listener for this id is not stopped by an old request.
        remove_file_quietly(context.stop_file);
        remove_file_quietly(context.ready_file);
        return terminate_listener(context.id, context.listener);
    }
    return std::nullopt;
}

}  // namespace qiv
