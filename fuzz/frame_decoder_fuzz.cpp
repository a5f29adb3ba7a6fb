// A byte stream cut into arbitrary pieces decodes exactly as the same stream in
// one piece, and both agree with the frame layout: a 4-byte big-endian length,
// refused above the limit before any text is taken, then that many bytes of UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "reference_frames.h"
#include "wire/frame_decoder.h"

using qiv::FrameDecoder;

namespace {

struct Outcome {
    FrameDecoder::Status status;
    std::size_t used;
    std::string text;
    std::string error;
};

Outcome decode_in_pieces(const std::string& stream, FuzzedDataProvider& cuts) {
    FrameDecoder decoder;
    std::size_t used = 0;
    do {
        const std::size_t rest = stream.size() - used;
        std::size_t piece =
            rest > 0 && cuts.remaining_bytes() > 0 ? cuts.ConsumeIntegralInRange<std::size_t>(1, rest) : rest;
        std::size_t took = decoder.feed(std::string_view(stream).substr(used, piece));
        FUZZ_CHECK(took <= piece);
        // A decoder that stops short of what it was given has finished, one way or the other.
        FUZZ_CHECK(took == piece || decoder.status() != FrameDecoder::Status::need_more);
        FUZZ_CHECK(decoder.status() != FrameDecoder::Status::need_more || decoder.wanted() > 0);
        used += took;
    } while (used < stream.size() && decoder.status() == FrameDecoder::Status::need_more);
    return {decoder.status(), used, decoder.text(), decoder.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string stream = input.ConsumeRandomLengthString(size);
    // A length field the small inputs here could never satisfy still has to be
    // refused or waited for without reading further.
    if (input.ConsumeBool() && stream.size() >= 4) {
        stream[0] = static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
    }

    FrameDecoder whole;
    std::size_t used = whole.feed(stream);
    Outcome pieces = decode_in_pieces(stream, input);
    FUZZ_CHECK(pieces.status == whole.status());
    FUZZ_CHECK(pieces.used == used);
    FUZZ_CHECK(pieces.text == whole.text());
    FUZZ_CHECK(pieces.error == whole.error());

    if (stream.size() < 4) {
        FUZZ_CHECK(whole.status() == FrameDecoder::Status::need_more && used == stream.size());
        return 0;
    }
    auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(stream[i])}; };
    std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > qiv::kMaxFrameBytes) {
        FUZZ_CHECK(whole.status() == FrameDecoder::Status::failed && used == 4);
        FUZZ_CHECK(whole.error() == "Message too large: " + std::to_string(length) + " bytes");
    } else if (stream.size() - 4 < length) {
        FUZZ_CHECK(whole.status() == FrameDecoder::Status::need_more && used == stream.size());
        FUZZ_CHECK(whole.wanted() == length - (stream.size() - 4));
    } else {
        std::string text = stream.substr(4, length);
        FUZZ_CHECK(used == 4 + length);
        if (qiv::is_valid_utf8(text)) {
            FUZZ_CHECK(whole.status() == FrameDecoder::Status::complete && whole.text() == text);
        } else {
            FUZZ_CHECK(whole.status() == FrameDecoder::Status::failed);
            FUZZ_CHECK(whole.error() == "stream did not contain valid UTF-8");
        }
    }

    // What the sender encodes, the decoder gives back as the wire text.
    std::string sender = input.ConsumeRandomLengthString(64);
    std::string body = input.ConsumeRemainingBytesAsString();
    std::string frame = qiv::encode_frame(sender, body);
    FrameDecoder again;
    FUZZ_CHECK(again.feed(frame) == frame.size());
    std::string wire = qiv::wire_text(sender, body);
    if (qiv::is_valid_utf8(wire)) {
        FUZZ_CHECK(again.status() == FrameDecoder::Status::complete && again.text() == wire);
    } else {
        FUZZ_CHECK(again.status() == FrameDecoder::Status::failed);
    }
    return 0;
}
