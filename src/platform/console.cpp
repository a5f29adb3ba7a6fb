#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qiv {
namespace {

void write_line(std::FILE* stream, platform::StdStream which, std::mutex& lock, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard guard(lock);
    // Bytes already buffered go first, so that lines keep their order.
    std::fflush(stream);
    if (platform::write_console_text(which, text)) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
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

void write_stdout_line(std::string_view line) { write_line(stdout, platform::StdStream::out, stdout_lock(), line); }

void write_stderr_line(std::string_view line) { write_line(stderr, platform::StdStream::err, stderr_lock(), line); }

bool trace_enabled() {
    auto value = platform::env_get("YRN_TRACE");
    return value && !value->empty() && *value != "0";
}

}  // namespace qiv
