#include "wire/endpoint.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/console.h"
#include "wire/frame_codec.h"
#include "wire/send_policy.h"

namespace qiv {
namespace {

constexpr std::int64_t kMaxWaitMs = 2147483647;

// Whole milliseconds left until `deadline`, zero once it has passed.
std::int64_t whole_ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp<std::int64_t>(left.count(), 0, kMaxWaitMs);
}

// Milliseconds from `now` until `until`, rounded up so that a wait never ends
// just short of it.
int ms_until_ceil(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, kMaxWaitMs));
}

// Only the listener's own user may speak to its agent. The peer is looked up once,
// when its first bytes have arrived (by then it holds its socket, which is what
// Windows' table needs) and before any of them count; a stranger, or a peer
// nobody can name, is reset unread. Nothing learnt here outlives the turn.
bool peer_is_own_user(const OpenConnection& connection, platform::PeerOwnerLookup& lookup) {
    auto owner = lookup.owner_of(connection.socket);
    if (!owner) {
        trace_line("[TRACE] refused a connection: its peer could not be identified: " + owner.error());
        return false;
    }
    if (!owner->same_user) {
        trace_line("[TRACE] refused a connection: its peer belongs to another user (" + owner->account + ")");
        return false;
    }
    return true;
}

enum class ReadOutcome { waiting, complete, dropped };

// Reads what a ready connection has, never past its frame, straight into it. The
// first bytes count only once the peer is known to be our own user: until then a
// refused peer's bytes sit in a decoder that is thrown away with its connection.
ReadOutcome read_available(OpenConnection& connection, platform::PeerOwnerLookup& lookup) {
    for (;;) {
        std::expected<std::optional<std::size_t>, platform::ErrorText> got;
        connection.decoder.receive_into([&](char* into, std::size_t room) -> std::size_t {
            got = platform::receive_available(connection.socket, into, room);
            return got && *got ? **got : 0;
        });
        if (!got) {
            trace_line("[TRACE] dropped a frame: receive failed: " + std::string(got.error()));
            return ReadOutcome::dropped;
        }
        if (!*got) return ReadOutcome::waiting;
        if (**got == 0) {
            trace_line("[TRACE] dropped a frame: the peer closed before its frame was whole");
            return ReadOutcome::dropped;
        }
        connection.last_heard = std::chrono::steady_clock::now();
        if (!connection.peer_checked) {
            if (!peer_is_own_user(connection, lookup)) return ReadOutcome::dropped;
            connection.peer_checked = true;
        }
        switch (connection.decoder.status()) {
        case FrameDecoder::Status::need_more: break;
        case FrameDecoder::Status::complete: return ReadOutcome::complete;
        case FrameDecoder::Status::failed:
            trace_line("[TRACE] dropped a frame: " + connection.decoder.error());
            return ReadOutcome::dropped;
        }
    }
}

// Reads one ready connection. A whole frame becomes a ReceivedFrame whose
// connection waits for the acknowledgement (its sender's proof of delivery); a
// refused one (too large, not UTF-8) is reset, so its sender spools it. True when
// the connection is done with (handed out or dropped).
bool serve(OpenConnection& connection, std::vector<ReceivedFrame>& frames, platform::PeerOwnerLookup& lookup) {
    switch (read_available(connection, lookup)) {
    case ReadOutcome::waiting: return false;
    case ReadOutcome::dropped: platform::close_with_reset(connection.socket); return true;
    case ReadOutcome::complete: break;
    }
    frames.push_back(ReceivedFrame{connection.decoder.take_text(), std::move(connection.socket)});
    return true;
}

// Serves every ready connection, in accept order.
void read_ready(Endpoint& endpoint, std::vector<ReceivedFrame>& frames, platform::PeerOwnerLookup& lookup) {
    std::erase_if(endpoint.connections(), [&](OpenConnection& connection) {
        return connection.ready && serve(connection, frames, lookup);
    });
}

std::size_t held(Endpoint& endpoint, const std::vector<ReceivedFrame>& frames) {
    return endpoint.connections().size() + frames.size();
}

// Takes connections from the accept queue while fewer than the bound are held,
// reading each at once: a sender that wrote its frame and closed is done with in
// one go. Past the bound the rest stay queued in the system's backlog.
void accept_while_room(Endpoint& endpoint, std::vector<ReceivedFrame>& frames,
                       platform::PeerOwnerLookup& lookup) {
    auto& open = endpoint.connections();
    while (held(endpoint, frames) < kMaxOpenConnections) {
        auto accepted = platform::accept_pending(endpoint.socket());
        if (!accepted || !*accepted) return;
        platform::reset_on_close(**accepted);
        OpenConnection connection{std::move(**accepted), std::chrono::steady_clock::now(), FrameDecoder{}, true, false};
        if (serve(connection, frames, lookup)) continue;
        if (trace_enabled()) trace_line("[TRACE] accepted a connection (" + std::to_string(open.size() + 1) + " open)");
        open.push_back(std::move(connection));
    }
    trace_line("[TRACE] " + std::to_string(kMaxOpenConnections) +
               " connections held: no more are accepted until one is done with");
}

// When a connection that has sent nothing for long enough is reset.
std::chrono::steady_clock::time_point silence_deadline(const OpenConnection& connection, bool crowded) {
    return connection.last_heard + (crowded ? kCrowdedSilence : kConnectionDeadline);
}

}  // namespace

Endpoint::Endpoint(std::chrono::milliseconds poll_interval, platform::Socket socket, platform::Ipv4Address address)
    : poll_interval_(std::clamp<std::chrono::milliseconds>(poll_interval, std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(UINT32_MAX))),
      socket_(std::move(socket)),
      address_(address) {}

std::expected<Endpoint, std::string> bind_endpoint(std::chrono::milliseconds poll_interval) {
    auto socket = platform::tcp_listen_loopback();
    if (!socket) {
        return std::unexpected("Failed to bind TCP listener: " + socket.error());
    }
    // The wait accepts until the queue is empty, which needs a socket that says
    // "nothing pending" instead of blocking.
    if (auto non_blocking = platform::set_non_blocking(*socket); !non_blocking) {
        return std::unexpected("Failed to bind TCP listener: " + non_blocking.error());
    }
    auto address = platform::local_address(*socket);
    if (!address) {
        return std::unexpected("Failed to get local address: " + address.error());
    }
    return Endpoint(poll_interval, std::move(*socket), *address);
}

std::vector<ReceivedFrame> accept_messages(Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    std::vector<ReceivedFrame> frames;
    auto wait_ms = std::min<std::int64_t>(whole_ms_until(deadline), endpoint.poll_interval().count());
    auto wait_end = Clock::now() + std::chrono::milliseconds(wait_ms);
    auto& open = endpoint.connections();
    std::vector<platform::PollItem> items;
    while (frames.empty()) {
        auto now = Clock::now();
        const bool full = open.size() >= kMaxOpenConnections;
        // Crowded: held to the bound while others wait in the backlog. Only then
        // does a silent connection give way early; what it has sent is read first.
        const bool crowded =
            full && platform::wait_readable(endpoint.socket(), 0) == platform::WaitResult::ready;
        if (crowded) {
            platform::PeerOwnerLookup lookup;  // this turn's only
            for (auto& connection : open) connection.ready = true;
            read_ready(endpoint, frames, lookup);
            if (!frames.empty()) break;
        }
        std::erase_if(open, [&](OpenConnection& connection) {
            if (now < silence_deadline(connection, crowded)) return false;
            trace_line(crowded ? "[TRACE] dropped a connection: silent for " + std::to_string(kCrowdedSilence.count()) +
                                     " s while others wait in the backlog"
                               : "[TRACE] dropped a frame: nothing more of it within " +
                                     std::to_string(kConnectionDeadline.count()) + " s");
            platform::close_with_reset(connection.socket);
            return true;
        });
        const bool room = open.size() < kMaxOpenConnections;
        auto until = wait_end;
        for (const auto& connection : open) until = std::min(until, silence_deadline(connection, crowded));
        items.clear();
        if (room) items.push_back({endpoint.socket().handle(), false});
        for (const auto& connection : open) items.push_back({connection.socket.handle(), false});
        auto waited = platform::wait_any_readable(items, ms_until_ceil(until, now));
        if (waited == platform::WaitResult::failed) break;
        const std::size_t first = room ? 1 : 0;
        for (std::size_t i = 0; i < open.size(); ++i) open[i].ready = items[i + first].ready;
        platform::PeerOwnerLookup lookup;  // this turn's only: made after the wait
        read_ready(endpoint, frames, lookup);
        if (room && items[0].ready) accept_while_room(endpoint, frames, lookup);
        if (Clock::now() >= wait_end) break;
    }
    return frames;
}

bool sender_gave_up(const ReceivedFrame& frame) { return platform::peer_reset(frame.connection); }

void acknowledge(ReceivedFrame& frame) {
    if (!frame.connection.valid()) return;
    // The connection is non-blocking (accept_pending) and one byte always fits an
    // empty send buffer; a write that fails anyway (the peer is gone) is of no
    // consequence: that sender spools the message, at worst to be shown twice.
    // A write to a closed peer raises no signal (the send suppresses it).
    const char byte = kAcknowledgement;
    (void)platform::send_all(frame.connection, std::string_view(&byte, 1));
    platform::close_orderly(frame.connection);
}

}  // namespace qiv
