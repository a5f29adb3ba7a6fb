// TCP sockets on POSIX.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/util_posix.h"

namespace qiv::platform {

namespace {

// Both parts of an Ipv4Address are in host byte order and the system wants network order, so
// 0x7F000001 goes out as the bytes 127, 0, 0, 1.
sockaddr_in to_sockaddr(const Ipv4Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.host);
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

// ------------------------------------------------------------------ sockets

void Socket::close() {
    // Descriptor 0 is valid, hence the test against zero rather than for a positive number.
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        // Marks the socket empty, so that a second close does nothing; the system may have given
        // the old number to another file by then.
        handle_ = -1;
    }
}

std::expected<Socket, ErrorText> tcp_listen_loopback() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(posix_error("socket", errno));
    // Port 0 lets the system pick a free port; local_address tells which one it was.
    sockaddr_in sa = to_sockaddr(Ipv4Address{0x7F000001, 0});
    if (::bind(static_cast<int>(socket.handle()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(posix_error("bind 127.0.0.1:0", errno));
    }
    if (::listen(static_cast<int>(socket.handle()), kListenBacklog) != 0) {
        return std::unexpected(posix_error("listen", errno));
    }
    return socket;
}

// Asks the system rather than remembering what was bound, which is how the port chosen for a bind
// to port 0 becomes known. The buffer has room for an IPv4 address, so the socket must be of that
// family.
std::expected<Ipv4Address, ErrorText> local_address(const Socket& socket) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(socket.handle()), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return std::unexpected(posix_error("getsockname", errno));
    }
    return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

WaitResult wait_readable(const Socket& socket, int timeout_ms) {
    pollfd pfd{static_cast<int>(socket.handle()), POLLIN, 0};
    // poll takes a negative timeout as "wait forever"; here it means "do not wait".
    int rc = ::poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    // A signal ends the wait early and counts as a timeout, so timed_out does not prove that
    // timeout_ms has passed.
    if (rc < 0) return errno == EINTR ? WaitResult::timed_out : WaitResult::failed;
    if (rc == 0) return WaitResult::timed_out;
    // A hang-up or an error counts as ready too: the next receive then returns at once and tells
    // what happened.
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) return WaitResult::ready;
    return WaitResult::failed;
}

std::expected<Socket, ErrorText> accept_connection(const Socket& listener) {
    // The close-on-exec flag is set by the accept itself, which leaves no moment in which a child
    // started by another thread could inherit the connection.
    int fd = retry_eintr([&] { return ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) return std::unexpected(posix_error("accept", errno));
    return Socket(fd);
}

namespace {

// Connects without blocking so that the wait can be limited: start the attempt, poll until the
// socket is writable, then ask the socket how it ended. The flags saved beforehand are put back on
// success, so the caller gets a blocking socket.
std::expected<Socket, ErrorText> connect_address(int family, const sockaddr* address, socklen_t length,
                                                 int timeout_ms) {
    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(posix_error("socket", errno));
    int fd = static_cast<int>(socket.handle());
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) != 0) {
        // EINPROGRESS means the attempt goes on in the background; another error is final. A
        // connect that succeeds at once skips the wait altogether.
        if (errno != EINPROGRESS) return std::unexpected(posix_error("connect", errno));
        pollfd pfd{fd, POLLOUT, 0};
        int rc = retry_eintr([&] { return ::poll(&pfd, 1, timeout_ms); });
        if (rc == 0) return std::unexpected(std::string("connect: timed out"));
        if (rc < 0) return std::unexpected(posix_error("poll", errno));
        // Writable only says that the attempt is over. SO_ERROR holds its result: 0 for a
        // connection, or a code such as ECONNREFUSED.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return std::unexpected(posix_error("connect", error));
    }
    ::fcntl(fd, F_SETFL, flags);
    return socket;
}

// Frees the whole chain that getaddrinfo returned, so no entry may be used once the owning pointer
// is gone.
struct AddressListFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms) {
    sockaddr_in sa = to_sockaddr(address);
    return connect_address(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout_ms);
}

// Tries the addresses of the host in the resolver's order and returns the first that connects,
// with one time limit shared by all attempts.
std::expected<Socket, ErrorText> connect_to_host(const std::string& host, std::uint16_t port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type and protocol the resolver may list the same address once for each kind
    // of socket.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
        return std::unexpected("resolving " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, AddressListFree> list(found);
    // The clock starts after name resolution, whose time is therefore not counted in timeout_ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ErrorText last = "connect: no address for " + host;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // What earlier addresses used up is gone: with 5000 ms and a first attempt that fails
        // after 1200 ms, the second gets 3800. Rounding up keeps a remainder of 0.3 ms from
        // becoming 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::unexpected(std::string("connect: timed out"));
        auto socket = connect_address(entry->ai_family, entry->ai_addr, entry->ai_addrlen, static_cast<int>(left));
        if (!socket) {
            // Kept in case no later address connects; the caller then sees the failure of the last
            // one tried.
            last = socket.error();
            continue;
        }
        // Turns off Nagle's algorithm, which could hold a small write back until earlier data is
        // acknowledged.
        int on = 1;
        ::setsockopt(static_cast<int>(socket->handle()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket;
    }
    return std::unexpected(last);
}

std::expected<std::size_t, ErrorText> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    ssize_t n = retry_eintr([&] { return ::recv(static_cast<int>(socket.handle()), buffer, size, 0); });
    if (n < 0) return std::unexpected(posix_error("recv", errno));
    // For a non-empty buffer, 0 means that the peer has finished sending.
    return static_cast<std::size_t>(n);
}

// Repeats until the system has taken every byte, since one send may take only some. Meant for a
// blocking socket: on a non-blocking one a full send buffer ends the call with an error. After an
// error, part of the text may already be on its way.
std::expected<void, ErrorText> send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; by default it
        // raises SIGPIPE, which ends the process.
        ssize_t n = retry_eintr(
            [&] { return ::send(static_cast<int>(socket.handle()), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (n < 0) return std::unexpected(posix_error("send", errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Hands the pieces to the system as a list, so they need not be joined in memory first. The views
// must stay valid until the call returns.
std::expected<void, ErrorText> send_all(const Socket& socket, std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    for (auto piece : pieces) {
        if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        // sendmsg refuses more than IOV_MAX entries; the rest go in later rounds.
        message.msg_iovlen = std::min<std::size_t>(vectors.size() - first, IOV_MAX);
        ssize_t n = retry_eintr([&] { return ::sendmsg(static_cast<int>(socket.handle()), &message, MSG_NOSIGNAL); });
        if (n < 0) return std::unexpected(posix_error("sendmsg", errno));
        // Skips the entries sent in full, then shortens the one cut in the middle. With lengths
        // 10, 20 and 30 and 25 bytes sent, the first is skipped and the second keeps its last 5
        // bytes.
        auto sent = static_cast<std::size_t>(n);
        while (first < vectors.size() && sent >= vectors[first].iov_len) sent -= vectors[first++].iov_len;
        // Bytes left over here mean that the loop stopped at an entry longer than them, so the
        // index is in range.
        if (sent > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= sent;
        }
    }
    return {};
}

std::expected<void, ErrorText> set_non_blocking(const Socket& socket) {
    int fd = static_cast<int>(socket.handle());
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(posix_error("fcntl", errno));
    return {};
}

// Entry i of the poll list belongs to items[i]. On failure the ready marks keep their old values;
// on a timeout they all become false.
WaitResult wait_any_readable(std::vector<PollItem>& items, int timeout_ms) {
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i] = pollfd{static_cast<int>(items[i].handle), POLLIN, 0};
    }
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
    if (rc < 0) return errno == EINTR ? WaitResult::timed_out : WaitResult::failed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A handle that is not open (POLLNVAL) is marked as well; it makes poll return at once,
        // and the caller would otherwise not learn which item did so.
        items[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return rc == 0 ? WaitResult::timed_out : WaitResult::ready;
}

// Gives a connection, an empty optional when none is queued, or an error. The listener must be
// non-blocking, or accept4 waits; the new connection is made non-blocking here.
std::expected<std::optional<Socket>, ErrorText> accept_pending(const Socket& listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<Socket>(Socket(fd));
        // A peer that gave up while queued is simply gone; look at the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
        return std::unexpected(posix_error("accept", errno));
    }
}

// MSG_DONTWAIT applies to this one call, so the socket itself may be in blocking mode. An empty
// optional means nothing has arrived yet, while 0 means that the peer has finished sending.
std::expected<std::optional<std::size_t>, ErrorText> receive_available(const Socket& socket, char* buffer,
                                                                       std::size_t size) {
    ssize_t n = retry_eintr([&] { return ::recv(static_cast<int>(socket.handle()), buffer, size, MSG_DONTWAIT); });
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(posix_error("recv", errno));
}

// Closes the sending half only: the peer reads end of stream after the data already queued, and
// receiving still works.
std::expected<void, ErrorText> shutdown_send(const Socket& socket) {
    if (::shutdown(static_cast<int>(socket.handle()), SHUT_WR) != 0) return std::unexpected(posix_error("shutdown", errno));
    return {};
}

bool peer_reset(const Socket& socket) {
    int fd = static_cast<int>(socket.handle());
    // A reset that follows the peer's orderly half-close shows only as the
    // socket's pending error (EPIPE then, ECONNRESET before it): a receive keeps
    // answering end of stream, or hands out bytes still queued.
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a later call may not find the same error again.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        return error == ECONNRESET || error == EPIPE;
    }
    char byte = 0;
    // Peeking leaves the byte in the queue for the next real receive.
    ssize_t n = retry_eintr([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    return n < 0 && errno == ECONNRESET;
}

void close_with_reset(Socket& socket) {
    if (!socket.valid()) return;
    // Must come before the close, which is when the linger setting is applied.
    reset_on_close(socket);
    socket.close();
}

// Lingering switched on with zero seconds makes the later close drop unsent data and send a reset
// instead of an orderly end.
void reset_on_close(const Socket& socket) {
    if (!socket.valid()) return;
    linger abort_now{1, 0};
    ::setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

// Switches lingering off, which undoes an earlier reset_on_close: the close returns at once and
// the system still delivers what is queued.
void close_orderly(Socket& socket) {
    if (!socket.valid()) return;
    linger orderly{0, 0};
    ::setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
    socket.close();
}

}  // namespace qiv::platform
