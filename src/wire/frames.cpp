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

// Fills `buffer` completely, or fails when the peer closes, errs or is too slow.
std::expected<void, std::string> receive_exactly(const platform::Socket& connection, char* buffer, std::size_t size,
                                                 std::chrono::steady_clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < size) {
        switch (platform::wait_readable(connection, remaining_ms(deadline))) {
        case platform::WaitResult::ready: break;
        case platform::WaitResult::timed_out:
            return std::unexpected("timed out after " + std::to_string(filled) + " of " + std::to_string(size) +
                                   " bytes");
        case platform::WaitResult::failed: return std::unexpected(std::string("waiting for data failed"));
        }
        auto got = platform::receive_some(connection, buffer + filled, size - filled);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return std::unexpected("connection closed after " + std::to_string(filled) + " of " +
                                   std::to_string(size) + " bytes");
        }
        filled += *got;
    }
    return {};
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
    std::array<unsigned char, kLengthBytes> header{};
    if (auto got = receive_exactly(connection, reinterpret_cast<char*>(header.data()), header.size(), deadline); !got) {
        return std::unexpected(got.error());
    }
    std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > kMaxFrameBytes) {
        return std::unexpected("Message too large: " + std::to_string(length) + " bytes");
    }
    std::string text(length, '\0');
    if (auto got = receive_exactly(connection, text.data(), text.size(), deadline); !got) {
        return std::unexpected(got.error());
    }
    if (!is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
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
    return platform::send_all(connection, encode_frame(sender, body));
}

SendOutcome deliver_message(std::string_view target, std::string_view sender, std::string_view body) {
    if (auto valid = validate_perch_id(target); !valid) {
        return {SendRoute::refused, valid.error()};
    }
    const auto qivery = qivery_dir();
    if (auto text = lookup_address(target, qivery)) {
        if (auto address = parse_address(*text)) {
            if (auto connection = platform::connect_with_timeout(*address, kConnectTimeoutMs)) {
                if (write_message(*connection, sender, body)) {
                    return {SendRoute::direct, {}};
                }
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

void send_message(std::string_view target, std::string_view sender, std::string_view body) {
    (void)deliver_message(target, sender, body);
}


}  // namespace qiv
