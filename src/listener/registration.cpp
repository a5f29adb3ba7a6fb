#include "listener/registration.h"

#include <utility>

#include "perch/home.h"
#include "perch/info_record.h"
#include "perch/layout.h"

namespace qiv {

ListenerRegistration::ListenerRegistration(std::string id, std::filesystem::path qivery_dir, AgentRow row)
    : id_(std::move(id)),
      qivery_dir_(std::move(qivery_dir)),
      info_path_(layout::info_json_in(layout::flat_perch(qivery_dir_, id_))),
      row_(std::move(row)) {}

void ListenerRegistration::close(Mark mark) {
    (void)unregister_agent(id_, row_, qivery_dir_);
    if (mark == Mark::busy) mark_busy(info_path_);
    closed_ = true;
}

AgentListener::~AgentListener() {
    // A moved-from listener no longer owns its socket and must not touch the
    // registry row that its successor still serves. The row goes before the
    // socket closes.
    if (!closed() && socket().valid()) {
        try {
            registration_.close(ListenerRegistration::Mark::busy);
        } catch (...) {
            // Tidy-up on the way out: nothing useful to do with a failure here.
        }
    }
}

std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval) {
    auto qivery = ensure_qivery_dir();
    auto endpoint = bind_endpoint(poll_interval);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto registered = register_agent(id, endpoint->address(), qivery);
    if (!registered) {
        return std::unexpected("Failed to register address: " + registered.error().message);
    }
    return AgentListener(std::move(*endpoint),
                         ListenerRegistration(std::string(id), std::move(qivery), std::move(*registered)));
}

void close_and_mark_busy(AgentListener& listener) { listener.registration().close(ListenerRegistration::Mark::busy); }

void close_listener(AgentListener& listener) { listener.registration().close(ListenerRegistration::Mark::leave); }

void mark_busy(const std::filesystem::path& info_path) {
    auto text = read_file(info_path);
    if (!text) {
        return;
    }
    auto record = parse_info_json(*text);
    if (!record) {
        return;
    }
    record->pid = std::string("BUSY");
    auto compact = info_json_to_text(*record);
    if (!compact) {
        return;
    }
    (void)write_file(info_path, *compact);
}

}  // namespace qiv
