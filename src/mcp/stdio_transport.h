// The MCP stdio transport: one JSON-RPC message per line on standard input, one
// per line on standard output, nothing else on standard output ever.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace qiv::mcp {

/// Longest line accepted; a longer one is skipped to its end and answered with an
/// error, so one runaway client line cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 64u * 1024 * 1024;

using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;
using LineWriter = std::function<void(std::string_view line)>;

/// Reads `in` line by line (LF ends a line; a final line without one still
/// counts) until end of input, and writes each answer with `write`.
void serve_lines(std::FILE* in, const LineHandler& handle, const LineWriter& write,
                 std::size_t max_line_bytes = kMaxLineBytes);

/// Standard output, one whole line at a time.
bool write_stdout(std::string_view line);

/// Serves `server` on standard input until end of input, writing with `out` on the
/// server's writer thread. A long call goes on while the next lines are read;
/// those still running at end of input are stopped, unanswered (nobody reads
/// their answer any more), and every answer already queued is written before it
/// returns.
void serve_stdio(Server& server, const LineOut& out = write_stdout);

}  // namespace qiv::mcp
