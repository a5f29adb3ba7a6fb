// A perch's bound and registered loopback TCP endpoint.
//
// Used from one thread, its owner's. Closed once: explicitly with close_listener /
// close_and_mark_busy, or on destruction (which then also unregisters and marks
// info.json busy).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "wire/frames.h"

namespace qiv {

/// Longest time an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::seconds kConnectionDeadline{30};
/// Most connections held open at once; past it the oldest unfinished one is dropped.
inline constexpr std::size_t kMaxOpenConnections = 256;

/// An accepted connection whose frame has not fully arrived yet.
struct OpenConnection {
    platform::Socket socket;
    std::chrono::steady_clock::time_point deadline;
    FrameDecoder decoder;
    bool ready = true;  // the last wait found bytes, an end or an error waiting
    bool peer_checked = false;  // its peer was found to be this listener's own user
};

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

    /// Connections still receiving, oldest first (the wait's bookkeeping).
    std::deque<OpenConnection>& connections() { return connections_; }
    /// Texts already read in full but not yet handed out, in arrival order.
    std::deque<std::string>& received() { return received_; }
    /// Connections whose frames were handed out but not yet acknowledged.
    std::vector<platform::Socket>& unacknowledged() { return unacknowledged_; }

private:
    std::string id_;
    std::filesystem::path qivery_dir_;
    std::filesystem::path info_path_;
    std::chrono::milliseconds poll_interval_;
    platform::Socket socket_;
    bool closed_ = false;
    std::deque<OpenConnection> connections_;
    std::deque<std::string> received_;
    std::vector<platform::Socket> unacknowledged_;
};

/// Binds 127.0.0.1:0 and registers the address. Errors: "Failed to bind TCP
/// listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

/// Waits at most one poll interval and not past `deadline`, serving every peer at
/// once: accepts every pending connection and reads from all open ones, without
/// waiting on any single one. Returns as soon as at least one frame is complete,
/// with every frame completed by then, in arrival order; empty when none completed
/// in time. A connection whose whole frame is read stays open, unacknowledged,
/// until acknowledge_received (an orderly close, which its sender takes as
/// delivery); should the listener die first, the system resets it and the sender
/// spools the message itself. A connection whose peer belongs to another user, or
/// cannot be identified, is reset as soon as its first bytes arrive, before any of
/// them count. One that errs, sends a refused
/// frame, closes early, outlives kConnectionDeadline or is the oldest one when
/// kMaxOpenConnections are open is dropped with a reset. Open connections stay
/// with the listener between calls.
std::vector<std::string> accept_messages(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

/// Tells the senders of every frame handed out so far that it was taken: call it
/// once they are printed or in the spool. The next accept_messages does it too.
void acknowledge_received(AgentListener& listener);

/// accept_messages for one text, acknowledged at once: a text already received is
/// handed out at once; the others stay queued for the next call.
std::optional<std::string> accept_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

void close_and_mark_busy(AgentListener& listener);
void close_listener(AgentListener& listener);

/// Rewrites info.json (typed rules) with "pid" = "BUSY", directly; failures ignored.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace qiv
