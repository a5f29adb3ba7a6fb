#include "mcp/stdio_transport.h"

#include "platform/console.h"
#include "platform/platform.h"

namespace qiv::mcp {

void serve_lines(std::FILE* in, const LineHandler& handle, const LineWriter& write, std::size_t max_line_bytes) {
    std::string line;
    bool too_long = false;
    auto finish_line = [&] {
        if (too_long) {
            write(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line longer than )" +
                  std::to_string(max_line_bytes) + R"( bytes"}})");
        } else if (auto answer = handle(line)) {
            write(*answer);
        }
        line.clear();
        too_long = false;
    };
    // getc, not fread: fread on a pipe waits to fill its whole buffer, which
    // would hold back a request that has already arrived.
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        if (c == '\n') {
            finish_line();
        } else if (too_long) {
            continue;
        } else if (line.size() >= max_line_bytes) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty() || too_long) {
        finish_line();
    }
}

bool write_stdout(std::string_view line) { return write_stdout_line(line); }

void serve_stdio(Server& server, const LineOut& out) {
    platform::set_stdin_binary();
    // Answers go out on the server's writer thread: this one goes on reading
    // while a client is slow to read them.
    server.open_output(out);
    serve_lines(
        stdin,
        [&](std::string_view line) -> std::optional<std::string> {
            server.serve_line(line);
            return std::nullopt;
        },
        [&](std::string_view line) { server.queue_line(std::string(line)); });
    server.stop_long_calls();
}

}  // namespace qiv::mcp
