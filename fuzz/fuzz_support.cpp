/*
 * One stored path ties the home's creation to its removal: the first scratch_home call makes the
 * directory and registers the exit handler, and later calls return the same path. The two text
 * helpers work on plain bytes and keep no state.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <vector>

namespace qiv::fuzz {
namespace {

std::filesystem::path& home_slot() {
    static std::filesystem::path home;
    return home;
}

void remove_home() {
    std::error_code ignored;
    if (!home_slot().empty()) std::filesystem::remove_all(home_slot(), ignored);
}

}  // namespace

std::filesystem::path scratch_home() {
    auto& home = home_slot();
    if (home.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qiv-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        home = pattern;
        // The stored path was constructed before this registration, so at exit the handler runs
        // before that path is destroyed.
        std::atexit(remove_home);
    }
    return home;
}

std::vector<std::string> split_at(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty text gives one empty piece, and a trailing separator adds an empty last piece.
    for (;;) {
        auto at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

bool ends_on_boundary(std::string_view whole, std::size_t end) {
    return end >= whole.size() || (static_cast<unsigned char>(whole[end]) & 0xC0) != 0x80;
}

}  // namespace qiv::fuzz
