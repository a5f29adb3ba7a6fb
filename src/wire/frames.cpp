#include "wire/frames.h"

#include <algorithm>
#include <array>
#include <climits>

#include "perch/claim.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "store/outbox.h"
#include "store/registry.h"
#include "store/spool.h"

namespace qiv {
namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr std::size_t kLengthBytes = 4;

// Milliseconds left until `deadline`, rounded up so that a wait never ends just
// short of it, and never negative.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void append_big_endian(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

std::size_t wire_text_size(std::string_view sender, std::string_view body) {
    constexpr std::size_t kReplyToPrefixBytes = 13;  // "__REPLY_TO__:"
    std::size_t size = body.size() + 1;
    if (!sender.empty()) {
        size += kReplyToPrefixBytes + sender.size() + 1;
    }
    return size;
}

/// An outcome with no reason to give (refused, lost, outbox).
SendOutcome routed(SendRoute route, std::string error = {}) {
    SendOutcome outcome;
    outcome.route = route;
    outcome.error = std::move(error);
    return outcome;
}

// A message for another machine waits in the relay's outbox; the relay publishes
// it. Nothing on this machine is tried first: no local perch id holds a ':'.
SendOutcome queue_for_relay(std::string_view target, std::string_view sender, std::string_view body) {
    if (auto remote = parse_remote_id(target); !remote) {
        return routed(SendRoute::refused, remote.error());
    }
    if (!sender.empty()) {
        if (auto valid = validate_perch_id(sender); !valid) {
            return routed(SendRoute::refused, "sender: " + valid.error());
        }
    }
    if (auto queued = enqueue_outbox(target, sender, body); !queued) {
        return routed(SendRoute::lost, queued.error().message);
    }
    return routed(SendRoute::outbox);
}

// The relay hands on exactly MACHINE:PERCH, never a bare perch id: a message from
// another machine must not pass for one from a perch on this one.
std::expected<void, std::string> validate_relayed_sender(std::string_view sender) {
    if (auto remote = parse_remote_id(sender); !remote) return std::unexpected(remote.error());
    return {};
}

}  // namespace

// The sender keeps its side open while it waits: the listener looks its socket up
// in the system's table of connected sockets, which on some systems (Wine) lists a
// half-closed one no more.
Acknowledgement await_acknowledgement(const platform::Socket& connection, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (platform::wait_readable(connection, remaining_ms(deadline)) != platform::WaitResult::ready) {
        return Acknowledgement::silent;
    }
    char byte = 0;
    auto got = platform::receive_some(connection, &byte, 1);
    return got && *got == 1 && byte == kAcknowledgement ? Acknowledgement::taken : Acknowledgement::refused;
}

std::string wire_text(std::string_view sender, std::string_view body) {
    std::string text;
    if (!sender.empty()) {
        text.reserve(wire_text_size(sender, body));
        text += "__REPLY_TO__:";
        text += sender;
        text += '\n';
    }
    text += body;
    text += '\n';
    return text;
}

std::string encode_frame(std::string_view sender, std::string_view body) {
    std::string text = wire_text(sender, body);
    std::string frame;
    frame.reserve(kLengthBytes + text.size());
    append_big_endian(frame, static_cast<std::uint32_t>(text.size()));
    frame += text;
    return frame;
}

std::expected<std::string, std::string> read_message(const platform::Socket& connection,
                                                     std::chrono::steady_clock::time_point deadline) {
    FrameDecoder decoder;
    while (decoder.status() == FrameDecoder::Status::need_more) {
        auto progress = [&] {
            return std::to_string(decoder.stage_filled()) + " of " + std::to_string(decoder.stage_size()) + " bytes";
        };
        switch (platform::wait_readable(connection, remaining_ms(deadline))) {
        case platform::WaitResult::ready: break;
        case platform::WaitResult::timed_out: return std::unexpected("timed out after " + progress());
        case platform::WaitResult::failed: return std::unexpected(std::string("waiting for data failed"));
        }
        // Never more than the frame still needs: whatever follows it is not ours.
        std::expected<std::size_t, platform::ErrorText> got;
        decoder.receive_into([&](char* into, std::size_t room) -> std::size_t {
            got = platform::receive_some(connection, into, room);
            return got ? *got : 0;
        });
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return std::unexpected("connection closed after " + progress());
        }
    }
    if (decoder.status() == FrameDecoder::Status::failed) {
        return std::unexpected(decoder.error());
    }
    return decoder.take_text();
}

std::expected<void, std::string> write_message(const platform::Socket& connection, std::string_view sender,
                                               std::string_view body) {
    // A frame the receiver would refuse is not sent: the receiver would drop it
    // while the write could still look successful, and the message would be lost
    // instead of going to the spool. (Above 4 GiB the length field would also wrap.)
    std::size_t size = wire_text_size(sender, body);
    if (size > kMaxFrameBytes) {
        return std::unexpected("Message too large: " + std::to_string(size) + " bytes");
    }
    // The length and the reply-to line, then the body where it lies: a large body
    // is not copied into a frame first.
    std::string head;
    head.reserve(kLengthBytes + size - body.size());
    append_big_endian(head, static_cast<std::uint32_t>(size));
    if (!sender.empty()) {
        head += "__REPLY_TO__:";
        head += sender;
        head += '\n';
    }
    const std::string_view pieces[] = {head, body, "\n"};
    return platform::send_all(connection, pieces);
}

SendOutcome deliver_message(std::string_view target, std::string_view sender, std::string_view body,
                            SenderScope scope) {
    if (is_remote_id(target) && scope == SenderScope::local) {
        return queue_for_relay(target, sender, body);
    }
    if (auto valid = validate_perch_id(target); !valid) {
        return routed(SendRoute::refused, valid.error());
    }
    if (!sender.empty()) {
        auto valid = scope == SenderScope::relayed ? validate_relayed_sender(sender) : validate_perch_id(sender);
        if (!valid) {
            return routed(SendRoute::refused, "sender: " + valid.error());
        }
    }
    const auto qivery = qivery_dir();
    SendOutcome spooled{.route = SendRoute::spooled,
                        .reason = SendReason::no_listener,
                        .error = {},
                        .frame_bytes = wire_text_size(sender, body),
                        .address = {}};
    // One read: the row tried is the row removed, and only while it is still there
    // unchanged (a listener that started meanwhile has written a fresh one).
    const auto row = lookup_agent(target, qivery);
    auto drop_stale_row = [&] {
        if (auto pid = row->listener_pid(); pid && !listener_runs(qivery.parent_path(), target, {pid})) {
            (void)unregister_agent(target, *row, qivery);
        }
    };
    if (row) {
        const std::string& text = row->address;
        if (auto address = parse_address(text)) {
            spooled.address = text;
            if (spooled.frame_bytes > kMaxFrameBytes) {
                // The listener would refuse it: kept whole in the spool instead,
                // where no frame limit applies.
                spooled.reason = SendReason::too_large;
            } else if (auto connection = platform::connect_with_timeout(*address, kConnectTimeoutMs)) {
                const bool idle_before = is_idle_ready(target);
                auto owner = platform::listening_socket_owner(*connection);
                if (!owner || !owner->same_user) {
                    platform::close_with_reset(*connection);
                    spooled.reason = SendReason::port_held_by_another_user;
                    spooled.error = owner ? owner->account : "its owner could not be identified: " + owner.error();
                    drop_stale_row();
                } else if (!write_message(*connection, sender, body)) {
                    spooled.reason = SendReason::not_taken;
                } else {
                    switch (await_acknowledgement(*connection)) {
                    case Acknowledgement::taken:
                        // The listener prints a frame at once only for an idle agent; the
                        // marker seen on both sides of the exchange says it was.
                        return {.route = SendRoute::direct,
                                .reason = idle_before && is_idle_ready(target) ? SendReason::shown : SendReason::held,
                                .error = {},
                                .frame_bytes = 0,
                                .address = text};
                    case Acknowledgement::refused: spooled.reason = SendReason::not_taken; break;
                    case Acknowledgement::silent: spooled.reason = SendReason::no_answer; break;
                    }
                }
                // Unacknowledged: a reset tells the listener to discard whatever it
                // has not read yet, and one that has read it already to leave it
                // to the spool, where it goes below.
                platform::close_with_reset(*connection);
            } else {
                drop_stale_row();
            }
        }
    }
    if (auto queued = enqueue_message_by_id(target, sender, body); !queued) {
        spooled.route = SendRoute::lost;
        spooled.error = queued.error().message;
        return spooled;
    }
    if (spooled.reason != SendReason::too_large) spooled.frame_bytes = 0;
    return spooled;
}

std::expected<void, std::string> send_message(std::string_view target, std::string_view sender,
                                              std::string_view body) {
    auto outcome = deliver_message(target, sender, body);
    if (outcome.route == SendRoute::refused || outcome.route == SendRoute::lost) {
        return std::unexpected(std::move(outcome.error));
    }
    return {};
}

}  // namespace qiv
