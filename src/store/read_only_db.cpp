#include "store/read_only_db.h"

#include <system_error>

#include <sqlite3.h>

#include "perch/home.h"
#include "platform/platform.h"

namespace qiv {
namespace {

// A status listing waits a little for a busy database, not the writers' 5 s.
constexpr int kReadBusyTimeoutMs = 1000;
constexpr int kAttempts = 3;

/// "file:" URI of an absolute path: every byte outside a small safe set is
/// percent-encoded, so '?', '#' and '%' in a name stay part of the name.
std::string file_uri(const std::filesystem::path& file, bool immutable) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    std::string text = display_path(ec ? file : absolute);
    std::string uri = "file:";
    if (!text.starts_with("/")) uri += "/";  // a drive letter: file:/C:/...
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '-' || c == '_' || c == '~' || c == ':';
        if (safe) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return uri;
}

ReadFailure failure_of(sqlite3* db, const std::string& message) {
    int code = db ? (sqlite3_errcode(db) & 0xFF) : SQLITE_NOMEM;
    // `message` is worded already when it came through sqlite::last_error.
    const std::string text = message.starts_with("the disk is full") ? message : sqlite::failure_text(db, message);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return ReadFailure{ReadFailure::Kind::locked, text};
    if (sqlite::failed_for_full_disk(db)) return ReadFailure{ReadFailure::Kind::disk_full, text};
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return ReadFailure{ReadFailure::Kind::corrupt, text};
    return ReadFailure{ReadFailure::Kind::unreadable, text};
}

std::expected<void, ReadFailure> read_once(const std::filesystem::path& file, bool immutable,
                                           const std::function<SpoolResult<void>(sqlite3*)>& read) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file_uri(file, immutable).c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    SqliteConnection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(raw, sqlite::last_error(raw).message));
    sqlite3_busy_timeout(raw, kReadBusyTimeoutMs);
    if (auto done = read(raw); !done) return std::unexpected(failure_of(raw, done.error().message));
    return {};
}

std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
    auto companion = file;
    companion += suffix;
    return companion;
}

}  // namespace

std::expected<void, ReadFailure> read_database(const std::filesystem::path& file,
                                               const std::function<SpoolResult<void>(sqlite3*)>& read) {
    const auto wal = beside(file, "-wal");
    std::expected<void, ReadFailure> outcome;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (path_exists(wal)) {
            return read_once(file, false, read);
        }
        auto before = platform::file_stamp(file);
        outcome = read_once(file, true, read);
        auto after = platform::file_stamp(file);
        bool unchanged = before && after && *before == *after && !path_exists(wal);
        if (unchanged) return outcome;
        // A writer came along while the file was read without locks: read again.
    }
    return outcome;
}

}  // namespace qiv
