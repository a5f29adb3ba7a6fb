// is_valid_utf8 at memory speed. Every frame a listener receives and every message
// a sender reads is checked whole, so this runs over up to 16 MiB per message.
//
// On x86-64 processors with SSSE3 (all but the very first ones) the check looks at
// 16 bytes at a time with nibble lookup tables, after Keiser and Lemire, "Validating
// UTF-8 in less than one instruction per byte" (2021): each byte is classified
// together with the byte before it, and the errors of all blocks are OR-ed into one
// register that is tested once at the end; with AVX2 (most processors since
// 2013) the same check runs 32 bytes at a time, where the build allows it. Elsewhere, and for short texts,
// a byte loop with an ASCII shortcut does the same work.
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

#if defined(__x86_64__) || defined(_M_X64)
#define QIV_UTF8_SIMD 1
#include <immintrin.h>
#if !defined(QIV_NO_AVX)
#define QIV_UTF8_AVX2 1
#endif
#endif

namespace qiv {
namespace {

// Below this the set-up of the block loop costs more than it saves.
constexpr std::size_t kShortText = 32;

bool is_valid_utf8_bytewise(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: most texts are mostly ASCII.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

#ifdef QIV_UTF8_SIMD

// Error classes of a pair of bytes (the byte before, the byte now); a pair is
// wrong when the three table lookups below agree on at least one class.
constexpr std::uint8_t kTooShort = 1 << 0;    // lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0..C1 continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;   // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;    // two continuations: fine only as 3rd/4th byte
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define QIV_TARGET_SSSE3 __attribute__((target("ssse3")))

QIV_TARGET_SSSE3 inline __m128i table(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                                      std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7,
                                      std::uint8_t b8, std::uint8_t b9, std::uint8_t b10, std::uint8_t b11,
                                      std::uint8_t b12, std::uint8_t b13, std::uint8_t b14, std::uint8_t b15) {
    return _mm_setr_epi8(static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                         static_cast<char>(b4), static_cast<char>(b5), static_cast<char>(b6), static_cast<char>(b7),
                         static_cast<char>(b8), static_cast<char>(b9), static_cast<char>(b10),
                         static_cast<char>(b11), static_cast<char>(b12), static_cast<char>(b13),
                         static_cast<char>(b14), static_cast<char>(b15));
}

QIV_TARGET_SSSE3 inline __m128i high_nibbles(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }

struct Ssse3Checker {
    __m128i byte1_high, byte1_low, byte2_high;
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i previous_incomplete = _mm_setzero_si128();
    __m128i incomplete_limit;

    QIV_TARGET_SSSE3 Ssse3Checker() {
        byte1_high = table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0___
                           kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                  // 10__
                           kTooShort | kOverlong2,                                                      // 1100
                           kTooShort,                                                                   // 1101
                           kTooShort | kOverlong3 | kSurrogate,                                         // 1110
                           kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                         // 1111
        constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
        byte1_low = table(kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
                          kCarry | kOverlong2,                            // ____0001
                          kCarry, kCarry,                                 // ____001_
                          kCarry | kTooLarge,                             // ____0100
                          kLarge, kLarge, kLarge,                         // ____0101 .. ____0111
                          kLarge, kLarge, kLarge, kLarge, kLarge,         // ____1000 .. ____1100
                          kLarge | kSurrogate,                            // ____1101
                          kLarge, kLarge);                                // ____1110, ____1111
        constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
        byte2_high = table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                           kTooShort,                                                   // 0___
                           kCont | kOverlong3 | kTooLarge1000 | kOverlong4,             // 1000
                           kCont | kOverlong3 | kTooLarge,                              // 1001
                           kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge,  // 101_
                           kTooShort, kTooShort, kTooShort, kTooShort);                 // 11__
        // A block ending in the first bytes of a sequence needs the next block.
        incomplete_limit = table(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xF0 - 1, 0xE0 - 1, 0xC0 - 1);
    }

    QIV_TARGET_SSSE3 void check(__m128i input) {
        if (_mm_movemask_epi8(input) == 0) {
            // ASCII only: fine unless the block before ended inside a sequence.
            error = _mm_or_si128(error, previous_incomplete);
        } else {
            __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
            __m128i special = _mm_and_si128(
                _mm_and_si128(_mm_shuffle_epi8(byte1_high, high_nibbles(prev1)),
                              _mm_shuffle_epi8(byte1_low, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
                _mm_shuffle_epi8(byte2_high, high_nibbles(input)));
            // Third and fourth bytes of a sequence: the lookups above call them
            // two continuations; they are right exactly where a lead two or three
            // bytes back asks for them.
            __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
            __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
            __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
            __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
            __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
            error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
            previous_incomplete = _mm_subs_epu8(input, incomplete_limit);
        }
        previous = input;
    }
};

QIV_TARGET_SSSE3 bool is_valid_utf8_ssse3(const unsigned char* p, std::size_t n) {
    Ssse3Checker checker;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            checker.error = _mm_or_si128(checker.error, checker.previous_incomplete);
            checker.previous_incomplete = _mm_setzero_si128();
            checker.previous = d;
            continue;
        }
        checker.check(a);
        checker.check(b);
        checker.check(c);
        checker.check(d);
    }
    for (; i + 16 <= n; i += 16) {
        checker.check(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    }
    // The rest padded with zeros, which also ends a sequence cut off by the end
    // of the text as too short. (An all-zero block when nothing is left.)
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    checker.check(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(checker.error, _mm_setzero_si128())) == 0xFFFF;
}

#ifdef QIV_UTF8_AVX2
#define QIV_TARGET_AVX2 __attribute__((target("avx2")))

// The same check 32 bytes at a time: the tables are repeated in both 16-byte
// lanes, and the bytes before each byte come from across the lanes.
struct Avx2Checker {
    __m256i byte1_high, byte1_low, byte2_high;
    __m256i error = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    __m256i previous_incomplete = _mm256_setzero_si256();
    __m256i incomplete_limit;

    QIV_TARGET_AVX2 Avx2Checker() {
        const Ssse3Checker tables;
        byte1_high = _mm256_broadcastsi128_si256(tables.byte1_high);
        byte1_low = _mm256_broadcastsi128_si256(tables.byte1_low);
        byte2_high = _mm256_broadcastsi128_si256(tables.byte2_high);
        incomplete_limit = _mm256_set_m128i(tables.incomplete_limit, _mm_set1_epi8(static_cast<char>(0xFF)));
    }

    QIV_TARGET_AVX2 static __m256i high_nibbles(__m256i v) {
        return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
    }

    QIV_TARGET_AVX2 void check(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            error = _mm256_or_si256(error, previous_incomplete);
        } else {
            // The last 16 bytes before, then the first 16 of this block: shifted
            // against this block, lane by lane, they give the bytes 1, 2, 3 back.
            __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
            __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
            __m256i special = _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, high_nibbles(prev1)),
                                 _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
                _mm256_shuffle_epi8(byte2_high, high_nibbles(input)));
            __m256i prev2 = _mm256_alignr_epi8(input, before, 14);
            __m256i prev3 = _mm256_alignr_epi8(input, before, 13);
            __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
            __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
            __m256i must_continue =
                _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
            error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
            previous_incomplete = _mm256_subs_epu8(input, incomplete_limit);
        }
        previous = input;
    }
};

QIV_TARGET_AVX2 bool is_valid_utf8_avx2(const unsigned char* p, std::size_t n) {
    Avx2Checker checker;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
            checker.error = _mm256_or_si256(checker.error, checker.previous_incomplete);
            checker.previous_incomplete = _mm256_setzero_si256();
            checker.previous = b;
            continue;
        }
        checker.check(a);
        checker.check(b);
    }
    for (; i + 32 <= n; i += 32) {
        checker.check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    checker.check(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    return _mm256_testz_si256(checker.error, checker.error) != 0;
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif  // QIV_UTF8_AVX2

bool has_ssse3() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

#endif  // QIV_UTF8_SIMD

bool valid_bytewise(std::string_view bytes) {
    return is_valid_utf8_bytewise(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

#ifdef QIV_UTF8_SIMD
bool valid_ssse3(std::string_view bytes) {
    return is_valid_utf8_ssse3(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

#endif
#ifdef QIV_UTF8_AVX2
bool valid_avx2(std::string_view bytes) {
    return is_valid_utf8_avx2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#ifdef QIV_UTF8_SIMD
    if (bytes.size() >= kShortText) {
#ifdef QIV_UTF8_AVX2
        if (has_avx2()) return is_valid_utf8_avx2(p, bytes.size());
#endif
        if (has_ssse3()) return is_valid_utf8_ssse3(p, bytes.size());
    }
#endif
    return is_valid_utf8_bytewise(p, bytes.size());
}

std::vector<Utf8Check> utf8_checks() {
    std::vector<Utf8Check> checks;
#ifdef QIV_UTF8_AVX2
    if (has_avx2()) checks.push_back({"32 bytes at a time", valid_avx2});
#endif
#ifdef QIV_UTF8_SIMD
    if (has_ssse3()) checks.push_back({"16 bytes at a time", valid_ssse3});
#endif
    checks.push_back({"byte by byte", valid_bytewise});
    return checks;
}

}  // namespace qiv
