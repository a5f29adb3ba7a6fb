// What every fuzz target shares: a failed invariant aborts with its own text (so
// libFuzzer keeps the input), and a throw-away home for targets that touch files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace qiv::fuzz {

/// A fresh directory under the system's temp directory, removed when the process
/// exits normally (libFuzzer ends with exit() after -max_total_time).
std::filesystem::path scratch_home();

/// The input split at `separator` bytes.
std::vector<std::string> split_at(std::string_view text, char separator);

/// True when `text` ends on a character boundary of valid UTF-8 sequences.
bool ends_on_boundary(std::string_view whole, std::size_t end);

}  // namespace qiv::fuzz
