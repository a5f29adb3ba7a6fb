// One frame per TCP connection between agents: a 4-byte big-endian length, then
// the wire text, "__REPLY_TO__:{sender}\n{body}\n" (only "{body}\n" for an empty
// sender). The receiver answers a frame it took with one acknowledgement byte.
// An urgent message carries the line kUrgentLine at the head of its body: a
// listener of a release before urgent messages prints it as an ordinary message
// whose text begins with that line, from the right sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "wire/frame_decoder.h"

namespace qiv {

/// The line that marks an urgent message, first in the body of its wire text.
inline constexpr std::string_view kUrgentLine = "__PRIORITY__:urgent\n";

/// The size of the wire text of a frame: what its length field counts.
std::size_t wire_text_size(std::string_view sender, std::string_view body, bool urgent = false);

/// Reads one frame. The whole frame must arrive before `deadline`; a stalled or
/// short peer gets an error. Lengths above kMaxFrameBytes are refused before
/// anything else is read ("Message too large: {} bytes"); invalid UTF-8 is an error.
std::expected<std::string, std::string> read_message(const platform::Socket& connection,
                                                     std::chrono::steady_clock::time_point deadline);

/// Writes one frame (all bytes, retrying after interruptions).
std::expected<void, std::string> write_message(const platform::Socket& connection, std::string_view sender,
                                               std::string_view body, bool urgent = false);

/// How long a sender waits, after its frame, for the listener's acknowledgement.
inline constexpr std::chrono::milliseconds kSendConfirmTimeout{5000};

/// The one byte a listener writes back on a frame's connection once the frame is
/// printed or in its spool, before it closes. Nothing else ever travels from a
/// listener to a sender, so a close, a reset or any other byte means "not taken":
/// neither a close that the system makes for a killed process (which some systems,
/// Wine among them, make in order) nor a stray byte can pass for it. ASCII ACK, not
/// zero, so that a zeroed buffer never reads as taken.
inline constexpr char kAcknowledgement = '\x06';

/// What a sender hears after its frame.
enum class Acknowledgement {
    taken,    // the acknowledgement byte
    refused,  // a close without it, a reset, or another byte
    silent,   // nothing within the wait
};

/// Waits up to `timeout` for the listener's answer to a frame just written.
Acknowledgement await_acknowledgement(const platform::Socket& connection,
                                      std::chrono::milliseconds timeout = kSendConfirmTimeout);

}  // namespace qiv
