/*
 * Converts between UTF-8, UTF-16 and single code points, putting U+FFFD where input is broken.
 * decode_utf8 does the checking for both functions that read UTF-8: they call it in a loop and it
 * moves their position on, by at least one byte even on failure, so the loops end. append_utf8 is
 * the matching writer and does no checking of its own.
 */
#include "base/utf8.h"

namespace qiv {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

bool is_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

// `pos` must be below text.size(), as the first byte is read without a check.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A byte that cannot start a character, such as a stray continuation byte, is skipped
        // alone.
        ++pos;
        return std::nullopt;
    }
    std::size_t i = 1;
    for (; i < length; ++i) {
        if (pos + i >= text.size()) break;
        unsigned char b = byte(pos + i);
        unsigned char lo = i == 1 ? low : 0x80;
        unsigned char hi = i == 1 ? high : 0xBF;
        // The byte that fails is not consumed: in E2 82 41 the first two bytes form one broken
        // sequence, and 41 is decoded next as "A".
        if (b < lo || b > hi) break;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += i;
    if (i < length) return std::nullopt;
    return cp;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Expects a valid code point; a surrogate would be written out as three bytes, so utf16_to_utf8
// replaces unpaired ones first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // Tests whether there is a value, not the value itself, so a decoded U+0000 is copied like
        // other characters.
        if (decode_utf8(text, pos)) {
            out.append(text.substr(start, pos - start));
        } else {
            append_utf8(out, kReplacement);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = decode_utf8(text, pos).value_or(kReplacement);
        // Code points from 0x10000 need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
        // give D83D and lower ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // Only a high surrogate directly followed by a low one is joined, and the extra step of
        // `i` skips the low half. An unpaired half at any place, the end included, becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, is_surrogate(unit) ? kReplacement : unit);
        }
    }
    return out;
}

}  // namespace qiv
