// UTF-8 checks and conversions. Invalid input is replaced, never rejected, by the
// converting functions: each broken sequence becomes one U+FFFD and the byte that
// broke it starts the next character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

/// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// True when the text holds nothing but spaces, tabs and line breaks, or nothing:
/// a message that says nothing.
bool is_blank(std::string_view text);

/// One way is_valid_utf8 can run.
struct Utf8Check {
    const char* name;
    bool (*valid)(std::string_view bytes);
};

/// Every way is_valid_utf8 can run on this processor, the one it prefers first
/// and the byte loop last, for tests that hold each to the same answers.
std::vector<Utf8Check> utf8_checks();

/// Decodes the character at `pos` and advances past it; on a broken sequence
/// returns nothing and advances past the bytes that belong to it (at least one).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

std::string utf8_lossy(std::string_view text);
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace qiv
