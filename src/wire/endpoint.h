// A perch's bound and registered loopback TCP endpoint.
//
// Used from one thread, its owner's. Closed once: explicitly with close_listener /
// close_and_mark_busy, or on destruction (which then also unregisters and marks
// info.json busy).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qiv {

class AgentListener {
public:
    AgentListener(std::string id, std::filesystem::path qivery_dir, std::chrono::milliseconds poll_interval,
                  platform::Socket socket);
    AgentListener(AgentListener&&) noexcept = default;
    AgentListener& operator=(AgentListener&&) = delete;
    ~AgentListener();

    const std::string& id() const { return id_; }
    const std::filesystem::path& qivery_dir() const { return qivery_dir_; }
    /// qivery/<id>/info.json (no perch-naming inference).
    const std::filesystem::path& info_path() const { return info_path_; }
    std::chrono::milliseconds poll_interval() const { return poll_interval_; }
    const platform::Socket& socket() const { return socket_; }
    bool closed() const { return closed_; }
    void set_closed() { closed_ = true; }

private:
    std::string id_;
    std::filesystem::path qivery_dir_;
    std::filesystem::path info_path_;
    std::chrono::milliseconds poll_interval_;
    platform::Socket socket_;
    bool closed_ = false;
};

/// Binds 127.0.0.1:0 and registers the address. Errors: "Failed to bind TCP
/// listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

/// Waits at most one poll interval and not past `deadline` for a connection, then
/// reads one frame from it (the frame must arrive within one poll interval).
std::optional<std::string> accept_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

void close_and_mark_busy(AgentListener& listener);
void close_listener(AgentListener& listener);

/// Rewrites info.json (typed rules) with "pid" = "BUSY", directly; failures ignored.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace qiv
