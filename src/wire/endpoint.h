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
#include "store/registry.h"
#include "wire/frame_codec.h"

namespace qiv {

/// Longest time an accepted connection may go without a byte of its frame before
/// it is reset (its sender then spools the message itself).
inline constexpr std::chrono::seconds kConnectionDeadline{30};
/// Most connections held at once, receiving or awaiting their acknowledgement.
/// Past it the listener stops accepting: the rest wait in the system's backlog.
inline constexpr std::size_t kMaxOpenConnections = 256;
/// While the bound is reached and more connections wait in the backlog, one that
/// has sent nothing for this long makes room (a sender writes its frame as soon as
/// it has connected; what has arrived is always read before anything is reset).
inline constexpr std::chrono::seconds kCrowdedSilence{2};

/// An accepted connection whose frame has not fully arrived yet.
struct OpenConnection {
    platform::Socket socket;
    std::chrono::steady_clock::time_point last_heard;  // its accept, or its last byte
    FrameDecoder decoder;
    bool ready = true;  // the last wait found bytes, an end or an error waiting
    bool peer_checked = false;  // its peer was found to be this listener's own user
};

/// A frame read whole, its connection still open: the sender learns that it was
/// taken only from acknowledge(), the acknowledgement byte. Dropped unacknowledged
/// (or left behind by a process that dies), the connection closes without it (with
/// a reset where the system honours one), and the sender spools the message itself.
struct ReceivedFrame {
    std::string text;
    platform::Socket connection;
};

/// True when the frame's sender gave up waiting for the acknowledgement (it reset
/// the connection after its time-out) and so has spooled the message itself:
/// printing or spooling it here as well would show it twice.
bool sender_gave_up(const ReceivedFrame& frame);

/// Tells the sender its frame was taken: call it once it is printed or in the spool.
/// Writes kAcknowledgement and closes in order. Never waits and never fails: a
/// sender that wrote and closed without reading (or gave up meanwhile) is simply
/// not told, and the byte written to it is lost with it.
void acknowledge(ReceivedFrame& frame);

class AgentListener {
public:
    AgentListener(std::string id, std::filesystem::path qivery_dir, std::chrono::milliseconds poll_interval,
                  platform::Socket socket, AgentRow row);
    AgentListener(AgentListener&&) noexcept = default;
    AgentListener& operator=(AgentListener&&) = delete;
    ~AgentListener();

    const std::string& id() const { return id_; }
    const std::filesystem::path& qivery_dir() const { return qivery_dir_; }
    /// qivery/<id>/info.json (no perch-naming inference).
    const std::filesystem::path& info_path() const { return info_path_; }
    std::chrono::milliseconds poll_interval() const { return poll_interval_; }
    const platform::Socket& socket() const { return socket_; }
    /// The registry row it wrote: the only one it ever removes.
    const AgentRow& row() const { return row_; }
    bool closed() const { return closed_; }
    void set_closed() { closed_ = true; }

    /// Connections still receiving, oldest first (the wait's bookkeeping).
    std::deque<OpenConnection>& connections() { return connections_; }
    /// Texts already read in full and acknowledged but not yet handed out by
    /// accept_message, in arrival order.
    std::deque<std::string>& received() { return received_; }

private:
    std::string id_;
    std::filesystem::path qivery_dir_;
    std::filesystem::path info_path_;
    std::chrono::milliseconds poll_interval_;
    platform::Socket socket_;
    AgentRow row_;
    bool closed_ = false;
    std::deque<OpenConnection> connections_;
    std::deque<std::string> received_;
};

/// Binds 127.0.0.1:0 and registers the address. Errors: "Failed to bind TCP
/// listener: {}", "Failed to get local address: {}", "Failed to register address: {}".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

/// Waits at most one poll interval and not past `deadline`, serving every peer at
/// once: reads what has arrived on the open connections, then accepts while fewer
/// than kMaxOpenConnections are held, reading each new one at once; never waits on
/// any single one. Returns as soon as at least one frame is complete, with every
/// frame completed by then, in arrival order; empty when none completed in time.
/// A connection whose peer belongs to another user, or cannot be identified, is
/// reset as soon as its first bytes arrive, before any of them count. One that
/// errs, sends a refused frame or closes early is reset, and so
/// is one silent for kConnectionDeadline (kCrowdedSilence while the bound holds
/// others back). Open connections stay with the listener between calls.
std::vector<ReceivedFrame> accept_messages(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

/// accept_messages for one text, acknowledged at once: a text already received is
/// handed out at once; the others stay queued for the next call.
std::optional<std::string> accept_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

void close_and_mark_busy(AgentListener& listener);
void close_listener(AgentListener& listener);

/// Rewrites info.json (typed rules) with "pid" = "BUSY", directly; failures ignored.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace qiv
