// Winsock for the network ports. ws2_32.dll is loaded when a network port
// opens, so the DLL imports only KERNEL32 and the C runtime and a serial-only
// program never loads it. Each function is looked up when it is called: a
// table of pointers would be state the library does not keep.
#include "net_socket.h"

#include <errno.h>
#include <string.h>

// winsock2.h before windows.h, mstcpip.h after both.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

namespace kestrel::net {
namespace {

constexpr ULONG keepalive_idle_ms = 5000;
constexpr ULONG keepalive_interval_ms = 2000;
constexpr DWORD max_retransmit_s = 10; // TCP_MAXRT: as TCP_USER_TIMEOUT
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef SIO_TCP_SET_ACK_FREQUENCY
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif

template <class F> F lookup(const char* name) {
    const HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
    if (ws2 == nullptr) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ws2, name)));
}

// Calls ws2_32's function of that name; the result of a missing one is fail.
#define WS2(name, fail, ...)                                                                       \
    [&] {                                                                                          \
        const auto f = lookup<decltype(&::name)>(#name);                                           \
        return f != nullptr ? f(__VA_ARGS__) : (fail);                                             \
    }()

int errno_of(int wsa) {
    switch (wsa) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return EAGAIN;
    case WSAEINTR:
        return EINTR;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAENETRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAESHUTDOWN:
    case WSAENOTCONN:
        return EPIPE;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAENOTSOCK:
        return EBADF;
    case WSAEMFILE:
    case WSAENOBUFS:
        return EMFILE;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
        return ENXIO;
    default:
        return EIO;
    }
}

int last_error() {
    return errno_of(WS2(WSAGetLastError, WSAEINVAL));
}

void set(SOCKET s, int level, int name, DWORD value) {
    WS2(setsockopt, SOCKET_ERROR, s, level, name, reinterpret_cast<const char*>(&value),
        static_cast<int>(sizeof value));
}

// 1 ready, 0 time out, -errno.
int select_one(SOCKET s, bool write, int ms) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int rc = WS2(select, SOCKET_ERROR, 0, write ? nullptr : &ready, write ? &ready : nullptr,
                       &failed, &tv);
    if (rc == SOCKET_ERROR) return -last_error();
    return rc > 0 ? 1 : 0;
}

int connect_one(const addrinfo* a, int64_t deadline, SOCKET* out) {
    const SOCKET s = WS2(socket, INVALID_SOCKET, a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) return last_error();
    u_long nonblocking = 1;
    WS2(ioctlsocket, SOCKET_ERROR, s, FIONBIO, &nonblocking);
    set(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    tcp_keepalive k{1, keepalive_idle_ms, keepalive_interval_ms};
    DWORD bytes = 0;
    WS2(WSAIoctl, SOCKET_ERROR, s, SIO_KEEPALIVE_VALS, &k, static_cast<DWORD>(sizeof k), nullptr, 0,
        &bytes, nullptr, nullptr);
    set(s, IPPROTO_TCP, TCP_MAXRT, max_retransmit_s);
    // Windows holds an ACK up to 200 ms, and the server's Nagle the rest of a
    // reply with it: acknowledge every segment (a failure changes nothing).
    DWORD every = 1;
    WS2(WSAIoctl, SOCKET_ERROR, s, SIO_TCP_SET_ACK_FREQUENCY, &every,
        static_cast<DWORD>(sizeof every), nullptr, 0, &bytes, nullptr, nullptr);
    int error = 0;
    if (WS2(connect, SOCKET_ERROR, s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
        error = last_error();
        while (error == EAGAIN || error == EINTR) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) {
                error = ETIMEDOUT;
                break;
            }
            const int rc = select_one(s, true, static_cast<int>(left));
            if (rc < 0 && rc != -EINTR) {
                error = -rc;
                break;
            }
            if (rc <= 0) continue;
            int so_error = 0;
            int len = sizeof so_error;
            if (WS2(getsockopt, SOCKET_ERROR, s, SOL_SOCKET, SO_ERROR,
                    reinterpret_cast<char*>(&so_error), &len) != 0)
                error = last_error();
            else
                error = so_error == 0 ? 0 : errno_of(so_error);
            break;
        }
    }
    if (error != 0) {
        WS2(closesocket, SOCKET_ERROR, s);
        return error;
    }
    *out = s;
    return 0;
}

} // namespace

int64_t now_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

// Loaded once and kept (pinned) until the process ends: unloading winsock
// while the process may still hold its state is not safe, and a second port
// finds it loaded. WSAStartup and WSACleanup pair up per port.
int start() {
    HMODULE ws2 = nullptr;
    if (LoadLibraryA("ws2_32.dll") == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &ws2))
        return ENOSYS;
    WSADATA data;
    const int rc = WS2(WSAStartup, WSASYSNOTREADY, MAKEWORD(2, 2), &data);
    return rc == 0 ? 0 : errno_of(rc);
}

void stop() {
    WS2(WSACleanup, SOCKET_ERROR);
}

int connect_to(const char* host, const char* service, int timeout_ms, Socket* out) {
    const int64_t deadline = now_ms() + timeout_ms;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = WS2(getaddrinfo, EAI_FAIL, host, service, &hints, &list);
    if (rc != 0) return ENXIO;
    int error = ENXIO;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        SOCKET s = INVALID_SOCKET;
        error = connect_one(a, deadline, &s);
        if (error == 0) {
            *out = static_cast<Socket>(s);
            break;
        }
        if (error == ETIMEDOUT) break;
    }
    const auto release = lookup<decltype(&::freeaddrinfo)>("freeaddrinfo");
    if (release != nullptr) release(list);
    return error;
}

int close_socket(Socket s) {
    return WS2(closesocket, SOCKET_ERROR, static_cast<SOCKET>(s)) == 0 ? 0 : last_error();
}

bool same_peer(Socket a, Socket b) {
    sockaddr_storage pa{}, pb{};
    int la = static_cast<int>(sizeof pa), lb = static_cast<int>(sizeof pb);
    if (WS2(getpeername, SOCKET_ERROR, static_cast<SOCKET>(a), reinterpret_cast<sockaddr*>(&pa),
            &la) != 0 ||
        WS2(getpeername, SOCKET_ERROR, static_cast<SOCKET>(b), reinterpret_cast<sockaddr*>(&pb),
            &lb) != 0)
        return false;
    return la == lb && memcmp(&pa, &pb, static_cast<size_t>(la)) == 0;
}

long send_some(Socket s, const uint8_t* bytes, size_t n) {
    const int k = WS2(send, SOCKET_ERROR, static_cast<SOCKET>(s),
                      reinterpret_cast<const char*>(bytes), static_cast<int>(n), 0);
    return k == SOCKET_ERROR ? -last_error() : k;
}

long recv_some(Socket s, uint8_t* buffer, size_t n) {
    const int k = WS2(recv, SOCKET_ERROR, static_cast<SOCKET>(s), reinterpret_cast<char*>(buffer),
                      static_cast<int>(n), 0);
    return k == SOCKET_ERROR ? -last_error() : k;
}

int wait_for(Socket s, bool write, int ms) {
    return select_one(static_cast<SOCKET>(s), write, ms);
}

// Set once at connect (SIO_TCP_SET_ACK_FREQUENCY) where the system has it.
void ack_now(Socket) {}

} // namespace kestrel::net
