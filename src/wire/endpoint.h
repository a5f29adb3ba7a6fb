// A perch's bound loopback TCP endpoint: the listening socket and the frames
// arriving on its connections. Publishing its address is the listener's business.
//
// Used from one thread, its owner's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "platform/platform.h"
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

class Endpoint {
public:
    Endpoint(std::chrono::milliseconds poll_interval, platform::Socket socket, platform::Ipv4Address address);
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&&) = delete;

    std::chrono::milliseconds poll_interval() const { return poll_interval_; }
    const platform::Socket& socket() const { return socket_; }
    /// Where senders reach it.
    const platform::Ipv4Address& address() const { return address_; }

    /// Connections still receiving, oldest first (the wait's bookkeeping).
    std::deque<OpenConnection>& connections() { return connections_; }

private:
    std::chrono::milliseconds poll_interval_;
    platform::Socket socket_;
    platform::Ipv4Address address_;
    std::deque<OpenConnection> connections_;
};

/// Binds 127.0.0.1:0, non-blocking. Errors: "Failed to bind TCP listener: {}",
/// "Failed to get local address: {}".
std::expected<Endpoint, std::string> bind_endpoint(std::chrono::milliseconds poll_interval);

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
std::vector<ReceivedFrame> accept_messages(Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);

}  // namespace qiv
