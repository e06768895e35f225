/*
 * Opens a second connection to a network server, collects the first bytes it sends and returns
 * them as plain text. server_words gathers the raw bytes, telnet_data then takes the telnet
 * commands out, and trimmed cuts the blanks at both ends. Failures on the way are not reported:
 * they end in an empty or shorter text.
 */
#include "server_words.h"

#include "port_url.h"

#ifndef _WIN32
#include <chrono>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrelctl {
namespace {

// The data in a telnet stream: IAC commands and subnegotiations dropped.
std::string telnet_data(const std::string& wire) {
    // Byte 255 starts a command. 255 253 1 is dropped whole, 255 255 stands for one data byte 255,
    // and 255 250 runs up to 255 240; without that end the rest of the text is dropped.
    std::string data;
    for (size_t i = 0; i < wire.size(); ++i) {
        const auto c = static_cast<unsigned char>(wire[i]);
        if (c != 255) {
            data += wire[i];
        } else if (i + 1 < wire.size() && static_cast<unsigned char>(wire[i + 1]) == 250) {
            const size_t end = wire.find("\xff\xf0", i + 2);
            i = end == std::string::npos ? wire.size() : end + 1;
        } else if (i + 1 < wire.size() && static_cast<unsigned char>(wire[i + 1]) == 255) {
            data += wire[++i];
        } else {
            // Commands from 251 up carry an option byte, so two more bytes are skipped, otherwise
            // one; the loop's own ++i covers the 255.
            i += i + 1 < wire.size() && static_cast<unsigned char>(wire[i + 1]) >= 251 ? 2 : 1;
        }
    }
    return data;
}

std::string trimmed(const std::string& s) {
    const char* blank = " \t\r\n";
    const size_t first = s.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

} // namespace

std::string server_words(const std::string& device) {
#ifdef _WIN32
    (void)device;
    (void)telnet_data;
    (void)trimmed;
    return {};
#else
    kestrel::PortUrl url;
    if (kestrel::parse_port_url(device.c_str(), &url) != kestrel::UrlParse::url) return {};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(url.host, url.service, &hints, &list) != 0) return {};
    const int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, list->ai_protocol);
    const bool connected = fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) == 0;
    // Only after connect, which still reads the address held in the list.
    freeaddrinfo(list);
    std::string wire;
    // One deadline for all reads: if 300 ms have passed, the next poll waits at most 700, so a
    // server sending byte by byte cannot prolong it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (connected && wire.size() < 160) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[160];
        // Asks only for what is left of the 160 bytes: with 100 held, at most 60 more.
        const ssize_t n = recv(fd, buf, sizeof buf - wire.size(), 0);
        if (n <= 0) break;
        wire.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    return trimmed(telnet_data(wire));
#endif
}

} // namespace kestrelctl
