// The wire between agents: one length-prefixed frame per TCP connection, and the
// send procedure with its spool fallback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/platform.h"

namespace qiv {

/// Largest accepted frame text, in bytes.
inline constexpr std::uint32_t kMaxFrameBytes = 16777216;

/// Body + "\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string wire_text(std::string_view sender, std::string_view body);

/// The 4-byte big-endian length followed by the wire text.
std::string encode_frame(std::string_view sender, std::string_view body);

/// Takes one frame apart as its bytes arrive in pieces of any size. Never asks for
/// more than the rest of its frame, so bytes after the frame stay in the socket.
class FrameDecoder {
public:
    enum class Status { incomplete, complete, refused };

    /// How many bytes the frame still needs (0 once complete or refused).
    std::size_t wanted() const;
    /// Takes up to wanted() bytes. A length above kMaxFrameBytes is refused before
    /// any of the text is taken.
    Status feed(std::string_view bytes);
    Status status() const { return status_; }
    /// The complete frame's text, or why it was refused (size or invalid UTF-8).
    std::expected<std::string, std::string> take_text();

private:
    std::array<unsigned char, 4> header_{};
    std::size_t header_filled_ = 0;
    std::string text_;
    std::size_t text_filled_ = 0;
    Status status_ = Status::incomplete;
    std::string error_;
};

/// Reads one frame. The whole frame must arrive before `deadline`; a stalled or
/// short peer gets an error. Lengths above kMaxFrameBytes are refused before
/// anything else is read ("Message too large: {} bytes"); invalid UTF-8 is an error.
std::expected<std::string, std::string> read_message(const platform::Socket& connection,
                                                     std::chrono::steady_clock::time_point deadline);

/// Writes one frame (all bytes, retrying after interruptions).
std::expected<void, std::string> write_message(const platform::Socket& connection, std::string_view sender,
                                               std::string_view body);

/// How long send_message waits, after its frame, for the listener's orderly close.
inline constexpr std::chrono::milliseconds kSendConfirmTimeout{5000};

/// Delivers to the target's registered listener, else into the target's spool.
/// Delivered means confirmed: the frame was written, this side half-closed, and the
/// listener answered with an orderly close (which it does only after reading the
/// whole frame). A reset, a refusal or no answer within kSendConfirmTimeout sends
/// the message to the spool instead, so a frame nobody read is never lost.
/// Removes a registry row whose port refuses and whose process is gone. Never
/// reports a failure (an invalid target id is refused before anything is touched).
void send_message(std::string_view target, std::string_view sender, std::string_view body);

}  // namespace qiv
