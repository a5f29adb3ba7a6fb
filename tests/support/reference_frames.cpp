/*
 * Builds a frame in memory: wire_text() lays out the sender line and body, and encode_frame() puts
 * the length in front.
 */
#include "reference_frames.h"

#include <cstdint>

#include "wire/frame_codec.h"

namespace qiv {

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
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    // Highest byte first: a text of 258 bytes gives 0, 0, 1, 2. The count covers the text alone,
    // without these four bytes.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    frame += text;
    return frame;
}

}  // namespace qiv
