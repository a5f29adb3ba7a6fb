#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qiv {
namespace {

bool write_line(std::FILE* stream, platform::StdStream which, std::mutex& lock, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard guard(lock);
    // Bytes already buffered go first, so that lines keep their order.
    std::fflush(stream);
    if (platform::write_console_text(which, text)) return true;
    bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    whole = std::fflush(stream) == 0 && whole;
    if (!whole) {
        // A failed write leaves the error flag set; the next line gets its own answer.
        std::clearerr(stream);
    }
    return whole;
}

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool write_stdout_line(std::string_view line) { return write_line(stdout, platform::StdStream::out, stdout_lock(), line); }

std::size_t write_stdout_bytes(std::string_view lines) {
    std::lock_guard guard(stdout_lock());
    // Bytes already buffered go first, so that lines keep their order.
    std::fflush(stdout);
    return platform::write_std_bytes(platform::StdStream::out, lines);
}

bool write_stderr_line(std::string_view line) { return write_line(stderr, platform::StdStream::err, stderr_lock(), line); }

bool trace_enabled() {
    auto value = platform::env_get("YRN_TRACE");
    return value && !value->empty() && *value != "0";
}

void trace_line(std::string_view line) {
    if (trace_enabled()) write_stderr_line(line);
}

}  // namespace qiv
