#include "wire/frame_decoder.h"

#include <algorithm>

#include "base/utf8.h"

namespace qiv {
namespace {

constexpr std::size_t kInitialRoom = 64 * 1024;

}  // namespace

std::size_t FrameDecoder::feed(std::string_view bytes) {
    // Taken in pieces no larger than a socket read gives, so that each is checked
    // while it is still in the cache.
    constexpr std::size_t kMostPerPiece = 256 * 1024;
    std::size_t used = 0;
    while (status_ == Status::need_more && used < bytes.size()) {
        used += receive_into([&](char* into, std::size_t room) {
            std::size_t take = std::min({room, bytes.size() - used, kMostPerPiece});
            std::copy_n(bytes.data() + used, take, into);
            return take;
        });
    }
    return used;
}

void FrameDecoder::take_length() {
    length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length_ > kMaxFrameBytes) {
        status_ = Status::failed;
        error_ = "Message too large: " + std::to_string(length_) + " bytes";
        return;
    }
    have_length_ = true;
    if (length_ == 0) finish_text();
}

std::size_t FrameDecoder::next_room() const {
    const std::size_t filled = text_.size();
    const std::size_t rest = length_ - filled;
    // Room already there is filled first.
    if (filled > 0 && filled < text_.capacity()) return std::min(rest, text_.capacity() - filled);
    // Then the text grows, doubling: a peer that only announces a large length gets
    // no large buffer for it. Once a quarter of it is in, the rest gets its room at
    // once, which spares the copies and the fresh pages of the last doublings.
    if (filled >= length_ / 4) return rest;
    return std::min(rest, std::max(filled, kInitialRoom));
}

void FrameDecoder::check_arrived() {
    // The text is checked while the rest is still on its way, in pieces that end
    // where a character starts (a text is UTF-8 exactly when such pieces are):
    // the bytes are checked while they are still in the cache, and a whole frame
    // waits only for the check of its last piece.
    constexpr std::size_t kCheckPiece = 64 * 1024;
    if (!valid_ || text_.size() - checked_ < kCheckPiece) return;
    std::size_t end = text_.size() - 1;
    // Back over the bytes that continue a character, at most three: more in a row
    // are not UTF-8 however the pieces fall.
    for (int back = 0; back < 3 && end > checked_ && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80; ++back) {
        --end;
    }
    valid_ = is_valid_utf8(std::string_view(text_).substr(checked_, end - checked_));
    checked_ = end;
}

void FrameDecoder::finish_text() {
    if (valid_ && is_valid_utf8(std::string_view(text_).substr(checked_))) {
        status_ = Status::complete;
    } else {
        status_ = Status::failed;
        error_ = "stream did not contain valid UTF-8";
    }
}

}  // namespace qiv
