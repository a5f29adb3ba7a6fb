#include "wire/frames.h"

#include <algorithm>
#include <array>
#include <climits>

#include "perch/home.h"
#include "perch/naming.h"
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

// After a written frame: half-close, then wait for the listener's orderly close,
// which it gives only once it has read the whole frame. A reset (it dropped the
// connection unread), stray bytes or silence until the timeout mean "not taken".
bool taken_in_full(const platform::Socket& connection) {
    if (!platform::shutdown_send(connection)) return false;
    auto deadline = std::chrono::steady_clock::now() + kSendConfirmTimeout;
    if (platform::wait_readable(connection, remaining_ms(deadline)) != platform::WaitResult::ready) return false;
    char byte = 0;
    auto got = platform::receive_some(connection, &byte, 1);
    return got && *got == 0;
}

}  // namespace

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

SendOutcome deliver_message(std::string_view target, std::string_view sender, std::string_view body) {
    if (auto valid = validate_perch_id(target); !valid) {
        return {SendRoute::refused, valid.error()};
    }
    if (!sender.empty()) {
        if (auto valid = validate_perch_id(sender); !valid) {
            return {SendRoute::refused, "sender: " + valid.error()};
        }
    }
    const auto qivery = qivery_dir();
    if (auto text = lookup_address(target, qivery)) {
        if (auto address = parse_address(*text)) {
            if (auto connection = platform::connect_with_timeout(*address, kConnectTimeoutMs)) {
                if (write_message(*connection, sender, body) && taken_in_full(*connection)) {
                    return {SendRoute::direct, {}};
                }
                // Unconfirmed: a reset tells the listener to discard whatever it
                // has not read yet, which keeps a late read from printing a
                // message that is also spooled below.
                platform::close_with_reset(*connection);
            } else if (auto pid = lookup_pid(target, qivery); pid && !platform::process_alive(*pid)) {
                (void)unregister_agent(target, qivery);
            }
        }
    }
    if (auto queued = enqueue_message_by_id(target, sender, body); !queued) {
        return {SendRoute::lost, queued.error().message};
    }
    return {SendRoute::spooled, {}};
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
