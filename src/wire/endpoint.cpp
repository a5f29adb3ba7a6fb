#include "wire/endpoint.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "perch/home.h"
#include "platform/console.h"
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

// Milliseconds from `now` until `until`, rounded up so that a wait never ends
// just short of it.
int ms_until_ceil(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, kMaxWaitMs));
}

// Takes every connection waiting in the accept queue; past the bound the oldest
// unfinished one makes room, so a flood cannot exhaust descriptors.
void accept_all_pending(AgentListener& listener) {
    auto& open = listener.connections();
    for (;;) {
        auto accepted = platform::accept_pending(listener.socket());
        if (!accepted || !*accepted) return;
        if (open.size() >= kMaxOpenConnections) {
            trace_line("[TRACE] dropped a connection: " + std::to_string(kMaxOpenConnections) +
                       " open, the oldest unfinished one makes room");
            platform::close_with_reset(open.front().socket);
            open.pop_front();
        }
        if (trace_enabled()) {
            trace_line("[TRACE] accepted a connection (" + std::to_string(open.size() + 1) + " open)");
        }
        platform::reset_on_close(**accepted);
        open.push_back(OpenConnection{std::move(**accepted), std::chrono::steady_clock::now() + kConnectionDeadline,
                                      FrameDecoder{}, true});
    }
}

enum class ReadOutcome { waiting, complete, dropped };

// Reads what a ready connection has, never past its frame, straight into it.
ReadOutcome read_available(OpenConnection& connection) {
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
        switch (connection.decoder.status()) {
        case FrameDecoder::Status::need_more: break;
        case FrameDecoder::Status::complete: return ReadOutcome::complete;
        case FrameDecoder::Status::failed:
            trace_line("[TRACE] dropped a frame: " + connection.decoder.error());
            return ReadOutcome::dropped;
        }
    }
}

// Serves every ready connection in accept order. A whole frame yields its text
// and leaves its connection waiting for the acknowledgement (the orderly close,
// its sender's proof of delivery); a refused one (too large, not UTF-8) is
// reset, so its sender spools it.
void read_ready(AgentListener& listener, std::vector<std::string>& texts) {
    std::erase_if(listener.connections(), [&](OpenConnection& connection) {
        if (!connection.ready) return false;
        switch (read_available(connection)) {
        case ReadOutcome::waiting: return false;
        case ReadOutcome::dropped: platform::close_with_reset(connection.socket); return true;
        case ReadOutcome::complete: break;
        }
        listener.unacknowledged().push_back(std::move(connection.socket));
        texts.push_back(connection.decoder.take_text());
        return true;
    });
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
    // The wait accepts until the queue is empty, which needs a socket that says
    // "nothing pending" instead of blocking.
    if (auto non_blocking = platform::set_non_blocking(*socket); !non_blocking) {
        return std::unexpected("Failed to bind TCP listener: " + non_blocking.error());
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

std::vector<std::string> accept_messages(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    acknowledge_received(listener);
    std::vector<std::string> texts(std::make_move_iterator(listener.received().begin()),
                                   std::make_move_iterator(listener.received().end()));
    listener.received().clear();
    auto wait_ms = std::min<std::int64_t>(whole_ms_until(deadline), listener.poll_interval().count());
    auto wait_end = Clock::now() + std::chrono::milliseconds(wait_ms);
    auto& open = listener.connections();
    std::vector<platform::PollItem> items;
    while (texts.empty()) {
        auto now = Clock::now();
        std::erase_if(open, [&](OpenConnection& connection) {
            if (now < connection.deadline) return false;
            trace_line("[TRACE] dropped a frame: not whole within " + std::to_string(kConnectionDeadline.count()) +
                       " s of its connection");
            platform::close_with_reset(connection.socket);
            return true;
        });
        auto until = wait_end;
        for (const auto& connection : open) until = std::min(until, connection.deadline);
        items.clear();
        items.push_back({listener.socket().handle(), false});
        for (const auto& connection : open) items.push_back({connection.socket.handle(), false});
        auto waited = platform::wait_any_readable(items, ms_until_ceil(until, now));
        if (waited == platform::WaitResult::failed) break;
        for (std::size_t i = 0; i < open.size(); ++i) open[i].ready = items[i + 1].ready;
        if (items[0].ready) accept_all_pending(listener);
        read_ready(listener, texts);
        if (Clock::now() >= wait_end) break;
    }
    return texts;
}

void acknowledge_received(AgentListener& listener) {
    for (auto& socket : listener.unacknowledged()) platform::close_orderly(socket);
    listener.unacknowledged().clear();
}

std::optional<std::string> accept_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    if (listener.received().empty()) {
        auto texts = accept_messages(listener, deadline);
        acknowledge_received(listener);
        for (auto& text : texts) listener.received().push_back(std::move(text));
    }
    if (listener.received().empty()) return std::nullopt;
    auto text = std::move(listener.received().front());
    listener.received().pop_front();
    return text;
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
