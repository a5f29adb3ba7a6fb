// The owner of a loopback TCP peer on Linux: the kernel's socket diagnostics.
#include "platform/platform.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "platform/util_posix.h"

namespace qiv::platform {

namespace {

struct DiagRow {
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;  // 0: no process holds the socket any more
    std::uint8_t state = 0;
};

constexpr std::uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

std::expected<Fd, ErrorText> open_diagnostics() {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::unexpected(posix_error("socket diagnostics", errno));
    return fd;
}

/// The kernel's row for the TCP socket whose own address is `own` and whose peer
/// is `peer`; with a zero peer, the socket listening on `own` (the one a new
/// connection to it would reach). One request, answered synchronously: an IPv6
/// socket talking IPv4 is found by the same IPv4 request.
std::expected<DiagRow, ErrorText> diag_lookup(int diagnostics, const sockaddr_in& own, const sockaddr_in& peer) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = own.sin_port;
    message.request.id.idiag_src[0] = own.sin_addr.s_addr;
    message.request.id.idiag_dport = peer.sin_port;
    message.request.id.idiag_dst[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (retry_eintr([&] {
            return ::sendto(diagnostics, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
        }) < 0) {
        return std::unexpected(posix_error("socket diagnostics", errno));
    }
    // The kernel answers inside the send, so the answer is there already; never wait.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got = retry_eintr([&] { return ::recv(diagnostics, buffer, sizeof buffer, MSG_DONTWAIT); });
    if (got < 0) return std::unexpected(posix_error("socket diagnostics", errno));
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, static_cast<std::size_t>(got))) {
        return std::unexpected(std::string("socket diagnostics: short answer"));
    }
    if (reply->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(reply));
        if (error->error == -ENOENT) return std::unexpected(std::string("socket diagnostics: no such socket"));
        return std::unexpected(posix_error("socket diagnostics", -error->error));
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::unexpected(std::string("socket diagnostics: unexpected answer"));
    }
    const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (row->id.idiag_sport != own.sin_port || row->id.idiag_dport != peer.sin_port) {
        return std::unexpected(std::string("socket diagnostics: answer for another socket"));
    }
    return DiagRow{row->idiag_uid, row->idiag_inode, row->idiag_state};
}

/// Since 4.10 the kernel keeps a socket's uid in the socket itself, so it stays
/// true after its process closed it (a sender that wrote and closed at once).
/// Older kernels read it through the socket's file and report root once no
/// process holds it.
bool kernel_keeps_socket_uid() {
    static const bool keeps = [] {
        utsname name{};
        if (::uname(&name) != 0) return false;
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
        return major > 4 || (major == 4 && minor >= 10);
    }();
    return keeps;
}

std::expected<SocketOwner, ErrorText> owner_from_row(const DiagRow& row) {
    // On a kernel that reads the uid through the socket's file, root for a socket
    // no process holds any more is nobody's word for it.
    if (row.uid == 0 && row.inode == 0 && !kernel_keeps_socket_uid()) {
        return std::unexpected(std::string("its socket is held by no process, so its owner is unknown"));
    }
    return SocketOwner{row.uid == static_cast<std::uint32_t>(::geteuid()), "uid " + std::to_string(row.uid)};
}

}  // namespace

struct PeerOwnerLookup::State {
    Fd diagnostics;
};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    if (!state_) {
        auto diagnostics = open_diagnostics();
        if (!diagnostics) return std::unexpected(diagnostics.error());
        state_ = std::make_unique<State>(State{std::move(*diagnostics)});
    }
    auto row = diag_lookup(state_->diagnostics.get(), ends->remote, ends->local);
    if (!row) return std::unexpected(row.error());
    return owner_from_row(*row);
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    auto diagnostics = open_diagnostics();
    if (!diagnostics) return std::unexpected(diagnostics.error());
    sockaddr_in nobody{};
    nobody.sin_family = AF_INET;
    auto row = diag_lookup(diagnostics->get(), ends->remote, nobody);
    if (!row) return std::unexpected(row.error());
    if (row->state != kTcpListen) return std::unexpected(std::string("no socket listens on that port"));
    return owner_from_row(*row);
}

}  // namespace qiv::platform
