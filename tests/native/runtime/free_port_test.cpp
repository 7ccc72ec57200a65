#include "platform/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listener as llama-server opens it: SO_REUSEPORT alone.
int listen_reuseport(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    auto address = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool plain_bind_works(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = loopback(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A port that no other socket holds: bound without SO_REUSEPORT first, since
// a port-0 bind with SO_REUSEPORT may share a port with another test's
// listener, which would then take our connections.
std::uint16_t unshared_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::uint16_t port = port_of(fd);
    ::close(fd);
    return port;
}

TEST(FreePort, ListenerMakesBusyClosedConnectionsDoNot) {
    std::uint16_t port = unshared_port();
    int listener = listen_reuseport(port);
    ASSERT_GE(listener, 0);

    // One connection that the server side closes first: that side's socket
    // stays in TIME_WAIT on the listening port.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto address = loopback(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the connection never reached our listener";
    int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    ::close(served);
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    // The probe's own connection attempt lands in the backlog of a listener.
    EXPECT_EQ(platform::probe_loopback_port(port), platform::PortState::Busy);
    ::close(listener);

    // The trap: even SO_REUSEADDR cannot bind, yet nothing listens.
    EXPECT_FALSE(plain_bind_works(port));
    EXPECT_EQ(platform::probe_loopback_port(port), platform::PortState::Free);

    // A new server can take the port again, and then it is busy.
    int again = listen_reuseport(port);
    ASSERT_GE(again, 0);
    EXPECT_EQ(platform::probe_loopback_port(port), platform::PortState::Busy);
    ::close(again);
}

}  // namespace
