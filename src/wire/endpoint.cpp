#include "wire/endpoint.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "perch/home.h"
#include "perch/info_record.h"
#include "store/registry.h"
#include "wire/frames.h"

namespace qiv {
namespace {

constexpr std::int64_t kMaxWaitMs = 2147483647;

// Whole milliseconds left until `deadline`, zero once it has passed.
std::int64_t whole_ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp<std::int64_t>(left.count(), 0, kMaxWaitMs);
}

void unregister_and_mark_busy(const AgentListener& listener) {
    (void)unregister_agent(listener.id(), listener.qivery_dir());
    mark_busy(listener.info_path());
}

}  // namespace

AgentListener::AgentListener(std::string id, std::filesystem::path qivery_dir, std::chrono::milliseconds poll_interval,
                             platform::Socket socket)
    : id_(std::move(id)),
      qivery_dir_(std::move(qivery_dir)),
      info_path_(qivery_dir_ / path_from_utf8(id_) / "info.json"),
      poll_interval_(std::clamp<std::chrono::milliseconds>(poll_interval, std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(UINT32_MAX))),
      socket_(std::move(socket)) {}

AgentListener::~AgentListener() {
    // A moved-from listener no longer owns its socket and must not touch the
    // registry row that its successor still serves.
    if (!closed_ && socket_.valid()) {
        try {
            unregister_and_mark_busy(*this);
        } catch (...) {
            // Tidy-up on the way out: nothing useful to do with a failure here.
        }
    }
}

std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval) {
    auto qivery = qivery_dir();
    auto socket = platform::tcp_listen_loopback();
    if (!socket) {
        return std::unexpected("Failed to bind TCP listener: " + socket.error());
    }
    auto address = platform::local_address(*socket);
    if (!address) {
        return std::unexpected("Failed to get local address: " + address.error());
    }
    if (auto registered = register_agent(id, *address, qivery); !registered) {
        return std::unexpected("Failed to register address: " + registered.error().message);
    }
    return AgentListener(std::string(id), std::move(qivery), poll_interval, std::move(*socket));
}

std::optional<std::string> accept_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    auto wait_ms = std::min<std::int64_t>(whole_ms_until(deadline), listener.poll_interval().count());
    if (platform::wait_readable(listener.socket(), static_cast<int>(wait_ms)) != platform::WaitResult::ready) {
        return std::nullopt;
    }
    auto connection = platform::accept_connection(listener.socket());
    if (!connection) {
        return std::nullopt;
    }
    // The frame gets one poll interval of its own: a peer that stalls or sends too
    // little is dropped then, so it cannot hold the listener's loop.
    auto frame_deadline = std::chrono::steady_clock::now() + listener.poll_interval();
    auto text = read_message(*connection, frame_deadline);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

void close_and_mark_busy(AgentListener& listener) {
    unregister_and_mark_busy(listener);
    listener.set_closed();
}

void close_listener(AgentListener& listener) {
    (void)unregister_agent(listener.id(), listener.qivery_dir());
    listener.set_closed();
}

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
