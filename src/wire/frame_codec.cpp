#include "wire/frame_codec.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qiv {
namespace {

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

}  // namespace

std::size_t wire_text_size(std::string_view sender, std::string_view body, bool urgent) {
    constexpr std::size_t kReplyToPrefixBytes = 13;  // "__REPLY_TO__:"
    std::size_t size = body.size() + 1 + (urgent ? kUrgentLine.size() : 0);
    if (!sender.empty()) {
        size += kReplyToPrefixBytes + sender.size() + 1;
    }
    return size;
}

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
                                               std::string_view body, bool urgent) {
    // A frame the receiver would refuse is not sent: the receiver would drop it
    // while the write could still look successful, and the message would be lost
    // instead of going to the spool. (Above 4 GiB the length field would also wrap.)
    std::size_t size = wire_text_size(sender, body, urgent);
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
    if (urgent) head += kUrgentLine;
    const std::string_view pieces[] = {head, body, "\n"};
    return platform::send_all(connection, pieces);
}

}  // namespace qiv
