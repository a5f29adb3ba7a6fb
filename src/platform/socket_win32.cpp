// TCP sockets on Windows.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>


namespace qiv::platform {

namespace {

// Winsock calls fail until the process has called WSAStartup. call_once lets any thread come first
// and makes the others wait until it is done.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows in the first socket call
    });
}

// Maps Winsock's invalid value to -1, the handle that Socket::close takes as empty.
Socket wrap(SOCKET socket) { return Socket(socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket)); }

// A TCP socket that no child process inherits: a handoff child must not keep
// the listener's port open after the listener has gone.
std::expected<Socket, ErrorText> new_tcp_socket(int family = AF_INET) {
    ensure_winsock();
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
    return wrap(s);
}

// Address and port arrive in host byte order and leave in network order: port 80, 0x0050, is
// stored as the bytes 00 50.
sockaddr_in to_sockaddr(const Ipv4Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.host);
    sa.sin_port = htons(address.port);
    return sa;
}

bool set_blocking(SOCKET socket, bool blocking) {
    // FIONBIO asks the opposite question: 1 switches non-blocking mode on.
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

}  // namespace

// ------------------------------------------------------------------ sockets

void Socket::close() {
    // Compares with -1 alone instead of testing the sign: a SOCKET is unsigned, and only the
    // invalid value becomes -1 in the signed handle.
    if (handle_ != -1) {
        ::closesocket(static_cast<SOCKET>(handle_));
        // Makes a second close harmless, since Windows may reuse the handle value for a new
        // socket.
        handle_ = -1;
    }
}

std::expected<Socket, ErrorText> tcp_listen_loopback() {
    auto socket = new_tcp_socket();
    if (!socket) return socket;
    // With port 0 Windows picks a free port, which local_address then reports.
    sockaddr_in sa = to_sockaddr(Ipv4Address{0x7F000001, 0});
    if (::bind(raw(*socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(socket_error("bind 127.0.0.1:0"));
    }
    // SOMAXCONN means a modest default to Windows; a negative backlog asks for
    // exactly that many (what winsock2's SOMAXCONN_HINT gives).
    if (::listen(raw(*socket), -kListenBacklog) != 0) return std::unexpected(socket_error("listen"));
    if (::listen(raw(*socket), SOMAXCONN) != 0) return std::unexpected(socket_error("listen"));
    // Wine names the process of a socket's TCP table row only once that process
    // holds the socket itself, which listening and accepting never make it do; a
    // sender looks for this row to learn whose listener it reached. Setting an
    // option to the value it already has makes the process hold it (a no-op on
    // Windows itself).
    BOOL keep_alive = FALSE;
    (void)::setsockopt(raw(*socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keep_alive),
                       sizeof keep_alive);
    return socket;
}

// Reads back what the system bound, including a port it chose itself. The result is taken as IPv4,
// so the socket must be of that family.
std::expected<Ipv4Address, ErrorText> local_address(const Socket& socket) {
    ensure_winsock();
    sockaddr_in sa{};
    int length = sizeof sa;
    if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        return std::unexpected(socket_error("getsockname"));
    }
    return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

WaitResult wait_readable(const Socket& socket, int timeout_ms) {
    ensure_winsock();
    WSAPOLLFD entry{};
    entry.fd = raw(socket);
    entry.events = POLLRDNORM;
    // A negative timeout would make WSAPoll wait without end; it is treated as 0, a mere look.
    int rc = ::WSAPoll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (rc == SOCKET_ERROR) return WaitResult::failed;
    if (rc == 0) return WaitResult::timed_out;
    // Hang-up and error are reported without being asked for. They count as ready because a
    // receive will then return at once with the end of stream or the error.
    if (entry.revents & (POLLRDNORM | POLLHUP | POLLERR)) return WaitResult::ready;
    return WaitResult::failed;
}

// Waits for a connection when the listener is in blocking mode; wait_readable beforehand limits
// that wait. The new handle is then made non-inheritable, as accept has no flag for it.
std::expected<Socket, ErrorText> accept_connection(const Socket& listener) {
    ensure_winsock();
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(socket_error("accept"));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return wrap(s);
}

namespace {

// Starts the connect in non-blocking mode, waits with select for at most timeout_ms, then reads
// the result from the socket. Success ends with the socket back in blocking mode, which send_all
// and receive_some count on.
std::expected<Socket, ErrorText> connect_address(int family, const sockaddr* address, int length, int timeout_ms) {
    auto socket = new_tcp_socket(family);
    if (!socket) return socket;
    SOCKET s = raw(*socket);
    if (!set_blocking(s, false)) return std::unexpected(socket_error("ioctlsocket"));
    if (::connect(s, address, length) != 0) {
        // WSAEWOULDBLOCK is how Winsock says that the attempt has started and is still running.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(socket_error("connect"));
        // select, not WSAPoll: WSAPoll on older Windows never reports a refused
        // connection and would sit out the whole timeout.
        fd_set writable;
        // Winsock reports a connection made in the write set and a failed one in the exception
        // set, so both are watched.
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{};
        // select wants seconds and microseconds: 2500 ms become 2 s and 500000 µs. A negative
        // limit is taken as 0.
        int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
        limit.tv_sec = wait_ms / 1000;
        limit.tv_usec = (wait_ms % 1000) * 1000;
        // Winsock ignores the first argument, which exists for compatibility with Berkeley
        // sockets.
        int rc = ::select(0, nullptr, &writable, &failed, &limit);
        if (rc == SOCKET_ERROR) return std::unexpected(socket_error("select"));
        if (rc == 0) return std::unexpected(windows_error("connect", WSAETIMEDOUT));
        int error = 0;
        int length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        // Either sign of failure is enough. When the exception set is marked but the socket names
        // no error, the failure is reported as a refused connection, so that the message never
        // carries code 0.
        if (FD_ISSET(s, &failed) || error != 0) {
            return std::unexpected(windows_error("connect", static_cast<DWORD>(error != 0 ? error : WSAECONNREFUSED)));
        }
    }
    if (!set_blocking(s, true)) return std::unexpected(socket_error("ioctlsocket"));
    return socket;
}

// Lets unique_ptr release the list with the call that matches GetAddrInfoW; it frees all entries
// together.
struct AddressListFree {
    void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

}  // namespace

// One attempt at a known IPv4 address: no name lookup, and TCP_NODELAY stays as the system sets
// it, unlike in connect_to_host.
std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms) {
    sockaddr_in sa = to_sockaddr(address);
    return connect_address(AF_INET, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeout_ms);
}

// Resolves the host and tries its addresses in the order given until one connects. IPv4 and IPv6
// are both accepted, and each socket is created in the family of its address.
std::expected<Socket, ErrorText> connect_to_host(const std::string& host, std::uint16_t port, int timeout_ms) {
    ensure_winsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    const std::wstring service = std::to_wstring(port);
    // The result is itself a Windows error code, so it goes straight into the message without
    // WSAGetLastError.
    if (int rc = ::GetAddrInfoW(widen(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(windows_error("resolving " + host, static_cast<DWORD>(rc)));
    }
    std::unique_ptr<ADDRINFOW, AddressListFree> list(found);
    // Set after the lookup, so timeout_ms covers the connection attempts but not the name
    // resolution.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Stays the answer if the list turns out to have no entries.
    ErrorText last = "connect: no address for " + host;
    for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // Each attempt gets only what is left: of 3000 ms, a first address that fails after 1000
        // leaves 2000 for the next. Rounding up keeps a last fraction of a millisecond from
        // counting as none.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Once the time is used up the answer is a timeout, whatever error an earlier address
        // gave.
        if (left <= 0) return std::unexpected(windows_error("connect", WSAETIMEDOUT));
        auto socket = connect_address(entry->ai_family, entry->ai_addr, static_cast<int>(entry->ai_addrlen),
                                      static_cast<int>(left));
        if (!socket) {
            last = socket.error();
            continue;
        }
        // Sends small writes at once instead of letting them wait for the acknowledgement of
        // earlier data.
        BOOL on = TRUE;
        ::setsockopt(raw(*socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return socket;
    }
    return std::unexpected(last);
}

std::expected<std::size_t, ErrorText> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    // recv takes its length as an int. A larger buffer is simply filled less far, which callers
    // must expect from any receive.
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        int n = ::recv(raw(socket), buffer, chunk, 0);
        // A result of 0 is passed on as a success: the peer has finished sending.
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        if (::WSAGetLastError() != WSAEINTR) return std::unexpected(socket_error("recv"));
    }
}

std::expected<void, ErrorText> send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // send takes an int as well, so a long text goes in parts: 5 GiB need at least three
        // rounds, two of INT_MAX bytes and one of 1073741826.
        int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = ::send(raw(socket), bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            // Nothing was taken from the text yet, so the same part is simply tried again.
            if (::WSAGetLastError() == WSAEINTR) continue;
            return std::unexpected(socket_error("send"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Sends the pieces in order without joining them. The buffers point into the caller's memory,
// which must stay unchanged until the call returns; an empty piece adds no buffer.
std::expected<void, ErrorText> send_all(const Socket& socket, std::span<const std::string_view> pieces) {
    std::vector<WSABUF> buffers;
    for (auto piece : pieces) {
        // A WSABUF holds at most 4 GiB - 1; longer pieces take several.
        while (!piece.empty()) {
            // The cut is at INT_MAX, below the limit of the type: a piece of 3 GiB becomes two
            // buffers, of 2147483647 and 1073741825 bytes.
            auto chunk = static_cast<ULONG>(std::min<std::size_t>(piece.size(), INT_MAX));
            buffers.push_back({chunk, const_cast<char*>(piece.data())});
            piece.remove_prefix(chunk);
        }
    }
    std::size_t first = 0;
    while (first < buffers.size()) {
        DWORD sent = 0;
        // Limits the number of buffers in one call; those beyond it follow in later rounds, as
        // `first` moves on.
        auto count = static_cast<DWORD>(std::min<std::size_t>(buffers.size() - first, 1024));
        if (::WSASend(raw(socket), buffers.data() + first, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return std::unexpected(socket_error("WSASend"));
        }
        while (first < buffers.size() && sent >= buffers[first].len) sent -= buffers[first++].len;
        // A buffer sent in part stays first in line with its rest. With buffers of 100 and 50
        // bytes and 120 sent, the second moves on by 20 and has 30 left.
        if (sent > 0) {
            buffers[first].buf += sent;
            buffers[first].len -= sent;
        }
    }
    return {};
}

std::expected<void, ErrorText> set_non_blocking(const Socket& socket) {
    ensure_winsock();
    if (!set_blocking(raw(socket), false)) return std::unexpected(socket_error("ioctlsocket"));
    return {};
}

// Looks at all items with one call and writes the answer into each one's `ready`. When it returns
// failed, or timed_out after an interruption, those marks are still the old ones.
WaitResult wait_any_readable(std::vector<PollItem>& items, int timeout_ms) {
    ensure_winsock();
    std::vector<WSAPOLLFD> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = static_cast<SOCKET>(items[i].handle);
        fds[i].events = POLLRDNORM;
    }
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
    if (rc == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? WaitResult::timed_out : WaitResult::failed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An invalid handle is marked too; WSAPoll returns at once for it, and the mark points the
        // caller to the item at fault.
        items[i].ready = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return rc == 0 ? WaitResult::timed_out : WaitResult::ready;
}

// Takes one queued connection. The listener must have been through set_non_blocking, or accept
// waits for a peer instead of returning an empty optional.
std::expected<std::optional<Socket>, ErrorText> accept_pending(const Socket& listener) {
    ensure_winsock();
    for (;;) {
        SOCKET s = ::accept(raw(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            Socket connection = wrap(s);
            // Set explicitly, so that the connection suits receive_available whatever mode the
            // listener is in.
            if (!set_blocking(s, false)) return std::unexpected(socket_error("ioctlsocket"));
            return std::optional<Socket>(std::move(connection));
        }
        int error = ::WSAGetLastError();
        // A peer that gave up while queued is simply gone; look at the next one.
        if (error == WSAEINTR || error == WSAECONNRESET) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<Socket>();
        return std::unexpected(windows_error("accept", static_cast<DWORD>(error)));
    }
}

// Winsock has no flag for a single receive that does not wait, so the socket itself must be
// non-blocking, as accept_pending makes it. Empty means nothing has arrived yet; 0 means the peer
// has finished sending.
std::expected<std::optional<std::size_t>, ErrorText> receive_available(const Socket& socket, char* buffer,
                                                                       std::size_t size) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        int n = ::recv(raw(socket), buffer, chunk, 0);
        if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        // Read once and kept, so that the tests and the message speak of the same error.
        int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return std::unexpected(windows_error("recv", static_cast<DWORD>(error)));
    }
}

// Ends the sending direction alone: the peer sees end of stream after the queued data, and this
// side can go on receiving.
std::expected<void, ErrorText> shutdown_send(const Socket& socket) {
    if (::shutdown(raw(socket), SD_SEND) != 0) return std::unexpected(socket_error("shutdown"));
    return {};
}

// Looks first at the socket's pending error, then at what a receive would say, without taking any
// data from the queue. An aborted connection counts as a reset as well.
bool peer_reset(const Socket& socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
        error != 0) {
        return error == WSAECONNRESET || error == WSAECONNABORTED;
    }
    // A reset makes the socket readable; only then can the peek below not wait.
    if (wait_readable(socket, 0) != WaitResult::ready) return false;
    char byte = 0;
    // A peek that succeeds found data or an orderly end, neither of which is a reset; the data
    // stays queued.
    if (::recv(raw(socket), &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
    int failed = ::WSAGetLastError();
    return failed == WSAECONNRESET || failed == WSAECONNABORTED;
}

void close_with_reset(Socket& socket) {
    if (!socket.valid()) return;
    // The option has to be in place before the handle goes, because closesocket acts on it.
    reset_on_close(socket);
    socket.close();
}

// Only prepares the socket: with lingering on and a time of 0, whichever close comes later
// discards unsent data and resets the connection.
void reset_on_close(const Socket& socket) {
    if (!socket.valid()) return;
    linger abort_now{};
    abort_now.l_onoff = 1;
    abort_now.l_linger = 0;
    ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now), sizeof abort_now);
}

void close_orderly(Socket& socket) {
    if (!socket.valid()) return;
    // Both fields are 0, which turns lingering off and cancels an earlier reset_on_close; Windows
    // then goes on sending queued data after the close.
    linger orderly{};
    ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly);
    socket.close();
}

}  // namespace qiv::platform
