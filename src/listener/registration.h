// A listener's endpoint as others find it: the registry row naming its address,
// and the "BUSY" its info.json shows once it no longer takes messages.
//
// Used from one thread, its owner's. Closed once: explicitly with close_listener /
// close_and_mark_busy, or on destruction (which then also unregisters and marks
// info.json busy).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/registry.h"
#include "wire/endpoint.h"

namespace qiv {

/// The registry row a listener wrote for its address: the only one it ever removes.
class ListenerRegistration {
public:
    ListenerRegistration(std::string id, std::filesystem::path qivery_dir, AgentRow row);

    const std::string& id() const { return id_; }
    const std::filesystem::path& qivery_dir() const { return qivery_dir_; }
    /// qivery/<id>/info.json (no perch-naming inference).
    const std::filesystem::path& info_path() const { return info_path_; }
    const AgentRow& row() const { return row_; }
    bool closed() const { return closed_; }
    /// Removes the row, and with `mark` also marks info.json busy; once.
    enum class Mark { busy, leave };
    void close(Mark mark);

private:
    std::string id_;
    std::filesystem::path qivery_dir_;
    std::filesystem::path info_path_;
    AgentRow row_;
    bool closed_ = false;
};

/// The perch's endpoint with its address registered.
class AgentListener : public Endpoint {
public:
    AgentListener(Endpoint endpoint, ListenerRegistration registration)
        : Endpoint(std::move(endpoint)), registration_(std::move(registration)) {}
    AgentListener(AgentListener&&) noexcept = default;
    AgentListener& operator=(AgentListener&&) = delete;
    ~AgentListener();

    const std::string& id() const { return registration_.id(); }
    const std::filesystem::path& qivery_dir() const { return registration_.qivery_dir(); }
    const std::filesystem::path& info_path() const { return registration_.info_path(); }
    const AgentRow& row() const { return registration_.row(); }
    bool closed() const { return registration_.closed(); }
    ListenerRegistration& registration() { return registration_; }

private:
    ListenerRegistration registration_;
};

/// Binds 127.0.0.1:0 and registers the address. Errors: "Failed to bind TCP
/// listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

void close_and_mark_busy(AgentListener& listener);
void close_listener(AgentListener& listener);

/// Rewrites info.json (typed rules) with "pid" = "BUSY", directly; failures ignored.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace qiv
