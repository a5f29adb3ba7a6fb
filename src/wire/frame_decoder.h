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
    /// text that is not UTF-8 fails once it is whole (it is checked as it arrives).
    std::size_t feed(std::string_view bytes);

    /// feed() without the copy: `receive(char* into, std::size_t room)` writes up to
    /// `room` bytes of the stream straight into the frame (never past it) and
    /// returns how many it wrote; what it returns is taken as fed. The text grows
    /// with what arrives, never ahead of it by more than its own size or 64 KiB
    /// until a quarter of it is in, then to its whole length.
    template <class Receive>
    std::size_t receive_into(Receive&& receive) {
        if (status_ != Status::need_more) return 0;
        if (!have_length_) {
            std::size_t got = receive(reinterpret_cast<char*>(header_.data()) + header_filled_, wanted());
            header_filled_ += got;
            if (header_filled_ == header_.size()) take_length();
            return got;
        }
        std::size_t got = 0;
        const std::size_t filled = text_.size();
        const std::size_t room = next_room();
        text_.resize_and_overwrite(filled + room, [&](char* data, std::size_t) {
            got = receive(data + filled, room);
            return filled + got;
        });
        if (text_.size() == length_) {
            finish_text();
        } else {
            check_arrived();
        }
        return got;
    }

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
    void take_length();
    void check_arrived();
    void finish_text();
    std::size_t next_room() const;

    Status status_ = Status::need_more;
    std::array<unsigned char, 4> header_{};
    std::size_t header_filled_ = 0;
    bool have_length_ = false;
    std::uint32_t length_ = 0;
    std::string text_;
    std::size_t checked_ = 0;  // the text before this is known to be UTF-8...
    bool valid_ = true;        // ...unless this is false
    std::string error_;
};

}  // namespace qiv
