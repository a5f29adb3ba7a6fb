#include "relay/nats/protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace qiv::relay::nats {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCrLf = "\r\n";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

/// The words of an operation's arguments; servers separate them by one space or
/// more (an absent reply subject leaves two).
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && blank(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

bool equals_upper(std::string_view word, std::string_view upper) {
    return word.size() == upper.size() &&
           std::equal(word.begin(), word.end(), upper.begin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

std::optional<std::size_t> size_of(std::string_view word) {
    std::size_t value = 0;
    if (word.empty() || word.size() > 10) return std::nullopt;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::string out = "'";
    out.append(text.substr(0, kShown));
    if (text.size() > kShown) out.append("...");
    return out + "'";
}

}  // namespace

void ProtocolReader::feed(std::string_view bytes) {
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ >= 4096 && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<ServerOp>, std::string> ProtocolReader::next() {
    const std::string_view view = std::string_view(buffer_).substr(offset_);
    const std::size_t line_end = view.find(kCrLf);
    if (line_end == std::string_view::npos || line_end > kMaxLineBytes) {
        if (std::min(line_end, view.size()) > kMaxLineBytes) {
            return std::unexpected("a protocol line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        }
        return std::optional<ServerOp>();
    }
    const std::string_view line = view.substr(0, line_end);
    std::size_t op_end = 0;
    while (op_end < line.size() && !blank(line[op_end])) ++op_end;
    const std::string_view op = line.substr(0, op_end);
    const std::string_view rest = trim(line.substr(op_end));
    std::size_t consumed = line_end + kCrLf.size();

    ServerOp out;
    if (equals_upper(op, "PING")) {
        out.kind = ServerOp::Kind::ping;
    } else if (equals_upper(op, "PONG")) {
        out.kind = ServerOp::Kind::pong;
    } else if (equals_upper(op, "+OK")) {
        out.kind = ServerOp::Kind::ok;
    } else if (equals_upper(op, "-ERR")) {
        out.kind = ServerOp::Kind::err;
        std::string_view text = rest;
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
        out.text = std::string(text);
    } else if (equals_upper(op, "INFO")) {
        out.kind = ServerOp::Kind::info;
        out.text = std::string(rest);
    } else if (equals_upper(op, "MSG") || equals_upper(op, "HMSG")) {
        const bool with_headers = equals_upper(op, "HMSG");
        const auto args = words(rest);
        const std::size_t sizes = with_headers ? 2 : 1;
        if (args.size() != 2 + sizes && args.size() != 3 + sizes) {
            return std::unexpected("a malformed " + std::string(op) + " line " + quoted(line));
        }
        auto total = size_of(args.back());
        auto header_size = with_headers ? size_of(args[args.size() - 2]) : std::optional<std::size_t>(0);
        if (!total || !header_size || *header_size > *total) {
            return std::unexpected("bad sizes in " + quoted(line));
        }
        if (*total > kMaxMessageBytes) {
            return std::unexpected("a message of " + std::to_string(*total) + " bytes, more than " +
                                   std::to_string(kMaxMessageBytes));
        }
        if (view.size() < consumed + *total + kCrLf.size()) return std::optional<ServerOp>();
        if (view.substr(consumed + *total, kCrLf.size()) != kCrLf) {
            return std::unexpected("a message that does not end where its line said " + quoted(line));
        }
        out.kind = ServerOp::Kind::msg;
        if (with_headers) {
            auto parsed = parse_headers(view.substr(consumed, *header_size));
            if (!parsed) return std::unexpected("a header block that is not NATS/1.0 after " + quoted(line));
            out.message = std::move(*parsed);
        }
        Message& message = out.message;
        message.subject = std::string(args[0]);
        message.sid = std::string(args[1]);
        if (args.size() == 3 + sizes) message.reply = std::string(args[2]);
        message.payload = std::string(view.substr(consumed + *header_size, *total - *header_size));
        consumed += *total + kCrLf.size();
    } else {
        return std::unexpected("an unknown operation " + quoted(line));
    }
    offset_ += consumed;
    return std::optional<ServerOp>(std::move(out));
}

std::optional<Message> parse_headers(std::string_view block) {
    std::size_t line_end = block.find(kCrLf);
    std::string_view status_line = block.substr(0, line_end);
    if (!status_line.starts_with("NATS/")) return std::nullopt;
    Message message;
    auto space = status_line.find(' ');
    if (space != std::string_view::npos) {
        std::string_view status = trim(status_line.substr(space + 1));
        std::size_t digits = 0;
        while (digits < status.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(status[digits]))) {
            ++digits;
        }
        if (digits == 3) {
            std::from_chars(status.data(), status.data() + 3, message.status);
            message.description = std::string(trim(status.substr(3)));
        }
    }
    while (line_end != std::string_view::npos) {
        block.remove_prefix(line_end + kCrLf.size());
        line_end = block.find(kCrLf);
        std::string_view line = block.substr(0, line_end);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        message.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return message;
}

// ------------------------------------------------------------ client side

std::optional<ServerInfo> parse_info(std::string_view json) {
    auto parsed = Json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    ServerInfo info;
    if (auto it = parsed.find("version"); it != parsed.end() && it->is_string()) info.version = it->get<std::string>();
    if (auto it = parsed.find("max_payload"); it != parsed.end() && it->is_number_integer()) {
        info.max_payload = it->get<std::int64_t>();
    }
    auto flag = [&](const char* name) {
        auto it = parsed.find(name);
        return it != parsed.end() && it->is_boolean() && it->get<bool>();
    };
    info.headers = flag("headers");
    info.tls_required = flag("tls_required");
    info.jetstream = flag("jetstream");
    return info;
}

bool version_at_least(std::string_view version, int major, int minor) {
    if (version.starts_with("v")) version.remove_prefix(1);
    int parts[2] = {0, 0};
    for (int& part : parts) {
        auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), part);
        if (error != std::errc()) return false;
        version.remove_prefix(static_cast<std::size_t>(end - version.data()));
        if (version.starts_with(".")) version.remove_prefix(1);
    }
    return parts[0] > major || (parts[0] == major && parts[1] >= minor);
}

std::string connect_op(const std::string& name, const Credentials& credentials) {
    Json json{{"verbose", false},  {"pedantic", false}, {"tls_required", false}, {"name", name},
              {"lang", "cpp"},     {"version", "1"},    {"protocol", 1},         {"echo", true},
              {"headers", true},   {"no_responders", true}};
    if (credentials.user) json["user"] = *credentials.user;
    if (credentials.password) json["pass"] = *credentials.password;
    if (credentials.token) json["auth_token"] = *credentials.token;
    return "CONNECT " + json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\r\n";
}

std::string header_block(const Headers& headers) {
    if (headers.empty()) return {};
    std::string block = "NATS/1.0\r\n";
    for (const auto& [name, value] : headers) block.append(name).append(": ").append(value).append(kCrLf);
    return block.append(kCrLf);
}

std::string publish_op(std::string_view subject, std::string_view reply, const Headers& headers,
                       std::string_view payload) {
    std::string out;
    const std::string block = header_block(headers);
    out.reserve(subject.size() + reply.size() + block.size() + payload.size() + 40);
    out.append(headers.empty() ? "PUB " : "HPUB ").append(subject).append(" ");
    if (!reply.empty()) out.append(reply).append(" ");
    if (!headers.empty()) out.append(std::to_string(block.size())).append(" ");
    out.append(std::to_string(block.size() + payload.size())).append(kCrLf);
    out.append(block).append(payload).append(kCrLf);
    return out;
}

std::string subscribe_op(std::string_view subject, std::string_view sid) {
    return "SUB " + std::string(subject) + " " + std::string(sid) + "\r\n";
}

std::expected<std::vector<ServerUrl>, std::string> parse_server_urls(std::string_view urls) {
    std::vector<ServerUrl> servers;
    std::size_t start = 0;
    while (start <= urls.size()) {
        std::size_t end = std::min(urls.find(',', start), urls.size());
        std::string_view url = trim(urls.substr(start, end - start));
        start = end + 1;
        ServerUrl server;
        server.text = std::string(url);
        if (url.empty()) return std::unexpected("an empty server in '" + std::string(urls) + "'");
        server.scheme = "nats";
        if (auto mark = url.find("://"); mark != std::string_view::npos) {
            server.scheme = std::string(url.substr(0, mark));
            for (char& c : server.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            url.remove_prefix(mark + 3);
        }
        url = url.substr(0, url.find('/'));
        if (auto at = url.rfind('@'); at != std::string_view::npos) {
            std::string_view user_info = url.substr(0, at);
            url.remove_prefix(at + 1);
            if (auto colon = user_info.find(':'); colon != std::string_view::npos) {
                server.credentials.user = std::string(user_info.substr(0, colon));
                server.credentials.password = std::string(user_info.substr(colon + 1));
            } else {
                server.credentials.token = std::string(user_info);
            }
        }
        std::optional<std::string_view> port;
        if (url.starts_with("[")) {
            auto close = url.find(']');
            if (close == std::string_view::npos) return std::unexpected("no ']' in '" + server.text + "'");
            server.host = std::string(url.substr(1, close - 1));
            url.remove_prefix(close + 1);
            if (url.starts_with(":")) {
                port = url.substr(1);
            } else if (!url.empty()) {
                return std::unexpected("text after ']' in '" + server.text + "'");
            }
        } else {
            auto colon = url.find(':');
            server.host = std::string(url.substr(0, colon));
            if (colon != std::string_view::npos) port = url.substr(colon + 1);
        }
        if (server.host.empty()) return std::unexpected("no host in '" + server.text + "'");
        if (port) {
            auto number = size_of(*port);
            if (!number || *number == 0 || *number > 65535) {
                return std::unexpected("a bad port in '" + server.text + "'");
            }
            server.port = static_cast<std::uint16_t>(*number);
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace qiv::relay::nats
