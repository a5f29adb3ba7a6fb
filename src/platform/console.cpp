#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qiv {
namespace {

void write_line(std::FILE* stream, std::mutex& lock, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard guard(lock);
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

void write_stdout_line(std::string_view line) { write_line(stdout, stdout_lock(), line); }

void write_stderr_line(std::string_view line) { write_line(stderr, stderr_lock(), line); }

bool trace_enabled() {
    auto value = platform::env_get("YRN_TRACE");
    return value && !value->empty() && *value != "0";
}

}  // namespace qiv
