// The owner of a loopback TCP peer on Windows: the system's TCP tables.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"
#include <iphlpapi.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>


namespace qiv::platform {

// ------------------------------------------------------------- socket owner

namespace {

/// The system's TCP table of one family and class; the rows follow the count.
std::expected<std::vector<unsigned char>, ErrorText> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
    // A call that finds the buffer short costs as much as one that fills it (under
    // Wine, most of a second with a thousand rows), so the buffer starts at the
    // largest size seen so far, with room for the table to grow meanwhile.
    static std::atomic<std::size_t> largest{16 * 1024};
    std::vector<unsigned char> table(largest.load() + largest.load() / 4);
    // The table may grow between the size probe and the read; a few tries suffice.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto size = static_cast<DWORD>(table.size());
        DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, table_class, 0);
        if (rc == NO_ERROR) {
            // Every table read here has owner-pid rows; what this one filled:
            const DWORD rows = *reinterpret_cast<const DWORD*>(table.data());
            const std::size_t used =
                family == AF_INET
                    ? offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows * sizeof(MIB_TCPROW_OWNER_PID)
                    : offsetof(MIB_TCP6TABLE_OWNER_PID, table) + rows * sizeof(MIB_TCP6ROW_OWNER_PID);
            std::size_t seen = largest.load();
            while (used > seen && !largest.compare_exchange_weak(seen, used)) {
            }
            return table;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(windows_error("GetExtendedTcpTable", rc));
        table.resize(size + size / 4 + 4096);
    }
    return std::unexpected(std::string("GetExtendedTcpTable: the table kept growing"));
}

/// An IPv4 address as the IPv6 table writes it for a dual-stack socket.
std::array<unsigned char, 16> v4_mapped(DWORD address) {
    std::array<unsigned char, 16> out{};
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &address, 4);
    return out;
}

bool same_port(DWORD row_port, u_short port) { return static_cast<u_short>(row_port & 0xFFFF) == port; }

/// The owning pid of the row, in a table read by tcp_table, of the socket whose
/// own end is `own` and whose other end is `peer` (network byte order); IPv6
/// tables hold dual-stack sockets, with IPv4-mapped addresses.
std::optional<DWORD> connection_row_pid(const std::vector<unsigned char>& table, ULONG family,
                                        const sockaddr_in& own, const sockaddr_in& peer) {
    if (family == AF_INET) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (row.dwLocalAddr == own.sin_addr.s_addr && same_port(row.dwLocalPort, own.sin_port) &&
                row.dwRemoteAddr == peer.sin_addr.s_addr && same_port(row.dwRemotePort, peer.sin_port)) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const auto own_address = v4_mapped(own.sin_addr.s_addr);
    const auto peer_address = v4_mapped(peer.sin_addr.s_addr);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const auto& row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, own_address.data(), 16) == 0 && same_port(row.dwLocalPort, own.sin_port) &&
            std::memcmp(row.ucRemoteAddr, peer_address.data(), 16) == 0 &&
            same_port(row.dwRemotePort, peer.sin_port)) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

/// The owning pids of the sockets listening on `port` for loopback connections
/// (bound to 127.0.0.1 or to every address), IPv4 rows first, else dual-stack ones.
std::expected<std::vector<DWORD>, ErrorText> listener_row_pids(u_short port) {
    std::vector<DWORD> pids;
    auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!v4) return std::unexpected(v4.error());
    const auto* rows4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
        const auto& row = rows4->table[i];
        if (same_port(row.dwLocalPort, port) && (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0)) {
            pids.push_back(row.dwOwningPid);
        }
    }
    if (!pids.empty()) return pids;
    auto v6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    if (!v6) return std::unexpected(v6.error());
    const auto loopback = v4_mapped(htonl(INADDR_LOOPBACK));
    const std::array<unsigned char, 16> any{};
    const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
        const auto& row = rows6->table[i];
        if (same_port(row.dwLocalPort, port) && (std::memcmp(row.ucLocalAddr, loopback.data(), 16) == 0 ||
                                                 std::memcmp(row.ucLocalAddr, any.data(), 16) == 0)) {
            pids.push_back(row.dwOwningPid);
        }
    }
    if (pids.empty()) return std::unexpected(std::string("no socket listens on that port"));
    return pids;
}

/// Compares the token user of process `pid` with `own` (this process's TOKEN_USER).
std::expected<SocketOwner, ErrorText> owner_of_process(DWORD pid, std::vector<unsigned char>& own) {
    // Wine reports 0 for a socket no Windows process holds as a descriptor yet.
    if (pid == 0) return std::unexpected(std::string("the TCP table names no process for it"));
    if (pid == ::GetCurrentProcessId()) {
        return SocketOwner{true, "pid " + std::to_string(pid) + ", " + sid_text(sid_in(own))};
    }
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::unexpected(last_error("OpenProcess " + std::to_string(pid)));
    auto theirs = token_user(process.get());
    if (!theirs) return std::unexpected(theirs.error());
    return SocketOwner{::EqualSid(sid_in(own), sid_in(*theirs)) != FALSE,
                       "pid " + std::to_string(pid) + ", " + sid_text(sid_in(*theirs))};
}

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in remote{};
};

std::expected<Endpoints, ErrorText> endpoints_of(const Socket& connection) {
    Endpoints ends;
    int length = sizeof ends.local;
    if (::getsockname(raw(connection), reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) {
        return std::unexpected(socket_error("getsockname"));
    }
    length = sizeof ends.remote;
    if (::getpeername(raw(connection), reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) {
        return std::unexpected(socket_error("getpeername"));
    }
    if (ends.local.sin_family != AF_INET || ends.remote.sin_family != AF_INET) {
        return std::unexpected(std::string("not an IPv4 connection"));
    }
    return ends;
}

}  // namespace

// Connected rows only: Wine finds each row's process by walking every process's
// descriptors, which over the whole table (thousands of closed connections
// waiting out their time) takes seconds, over the connected rows milliseconds.
struct PeerOwnerLookup::State {
    std::vector<unsigned char> own_user;                       // this process's TOKEN_USER
    std::optional<std::vector<unsigned char>> connected4, connected6;  // as last read this turn
};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    if (!state_) {
        auto own = token_user(::GetCurrentProcess());
        if (!own) return std::unexpected(own.error());
        state_ = std::make_unique<State>();
        state_->own_user = std::move(*own);
    }
    struct Table {
        ULONG family;
        std::optional<std::vector<unsigned char>>* rows;
        TCP_TABLE_CLASS table_class;
        bool read_in_this_call = false;
    };
    Table tables[] = {
        {AF_INET, &state_->connected4, TCP_TABLE_OWNER_PID_CONNECTIONS},
        {AF_INET6, &state_->connected6, TCP_TABLE_OWNER_PID_CONNECTIONS},
    };
    auto search = [&](Table& table, bool fresh) -> std::expected<std::optional<DWORD>, ErrorText> {
        if (!*table.rows || (fresh && !table.read_in_this_call)) {
            auto read = tcp_table(table.family, table.table_class);
            if (!read) return std::unexpected(read.error());
            *table.rows = std::move(*read);
            table.read_in_this_call = true;
        }
        return connection_row_pid(**table.rows, table.family, ends->remote, ends->local);
    };
    // What this turn read already, then a fresh read (the peer's bytes may have
    // come after it). The whole table is never read: under Wine that takes seconds
    // while the listener waits, so a peer that has already half-closed, which Wine
    // lists as connected no more, is refused (its sender spools the message).
    const std::pair<Table*, bool> attempts[] = {
        {&tables[0], false}, {&tables[1], false}, {&tables[0], true}, {&tables[1], true}};
    for (const auto& [table, fresh] : attempts) {
        auto pid = search(*table, fresh);
        if (!pid) return std::unexpected(pid.error());
        // A row read just now that names no process will not name one elsewhere.
        const std::optional<DWORD>& found = *pid;
        if (found && (*found != 0 || table->read_in_this_call)) return owner_of_process(*found, state_->own_user);
    }
    return std::unexpected(std::string("the TCP table lists no connected row for it"));
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    auto pids = listener_row_pids(ends->remote.sin_port);
    if (!pids) return std::unexpected(pids.error());
    auto own = token_user(::GetCurrentProcess());
    if (!own) return std::unexpected(own.error());
    // More than one row would be unusual; every one of them must be ours.
    std::optional<SocketOwner> owner;
    for (DWORD pid : *pids) {
        auto found = owner_of_process(pid, *own);
        if (!found) return std::unexpected(found.error());
        if (!found->same_user) return found;
        owner = std::move(*found);
    }
    return *owner;
}

}  // namespace qiv::platform
