// Frame decoding without a socket: bytes go in in whatever pieces the network
// gives them, and the decoder says when the frame is whole, refused or still short.
// The socket reader feeds it; so can a reader that serves many connections at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qiv {

/// Largest accepted frame text, in bytes.
inline constexpr std::uint32_t kMaxFrameBytes = 16777216;

class FrameDecoder {
public:
    enum class Status { need_more, complete, failed };

    /// Takes bytes up to the end of the frame (never past it) and returns how many
    /// it took. A length above kMaxFrameBytes fails as soon as the 4 length bytes
    /// are in ("Message too large: {} bytes"), before any of the text is taken; a
    /// text that is not UTF-8 fails once it is whole.
    std::size_t feed(std::string_view bytes);

    Status status() const { return status_; }
    /// Bytes still needed for the part being read (the length, then the text).
    std::size_t wanted() const { return stage_size() - stage_filled(); }
    /// Progress through the part being read, for error texts.
    std::size_t stage_filled() const { return have_length_ ? text_.size() : header_filled_; }
    std::size_t stage_size() const { return have_length_ ? length_ : header_.size(); }

    /// The frame text once complete; moved out by take_text().
    const std::string& text() const { return text_; }
    std::string take_text() { return std::move(text_); }
    const std::string& error() const { return error_; }

private:
    void finish_text();

    Status status_ = Status::need_more;
    std::array<unsigned char, 4> header_{};
    std::size_t header_filled_ = 0;
    bool have_length_ = false;
    std::uint32_t length_ = 0;
    std::string text_;
    std::string error_;
};

}  // namespace qiv
