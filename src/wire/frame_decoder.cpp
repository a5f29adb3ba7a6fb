#include "wire/frame_decoder.h"

#include <algorithm>

#include "base/utf8.h"

namespace qiv {
namespace {

constexpr std::size_t kInitialReserve = 64 * 1024;

}  // namespace

std::size_t FrameDecoder::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (status_ == Status::need_more) {
        if (!have_length_) {
            std::size_t take = std::min(header_.size() - header_filled_, bytes.size() - used);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(used), take, header_.begin() + header_filled_);
            header_filled_ += take;
            used += take;
            if (header_filled_ < header_.size()) {
                break;
            }
            length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                      (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            if (length_ > kMaxFrameBytes) {
                status_ = Status::failed;
                error_ = "Message too large: " + std::to_string(length_) + " bytes";
                break;
            }
            have_length_ = true;
            // The text grows as it arrives: a peer that only announces a large
            // length gets no large buffer for it.
            text_.reserve(std::min<std::size_t>(length_, kInitialReserve));
        } else {
            std::size_t take = std::min<std::size_t>(length_ - text_.size(), bytes.size() - used);
            text_.append(bytes.substr(used, take));
            used += take;
            if (text_.size() < length_) {
                break;
            }
        }
        if (have_length_ && text_.size() == length_) {
            finish_text();
        }
    }
    return used;
}

void FrameDecoder::finish_text() {
    if (is_valid_utf8(text_)) {
        status_ = Status::complete;
    } else {
        status_ = Status::failed;
        error_ = "stream did not contain valid UTF-8";
    }
}

}  // namespace qiv
