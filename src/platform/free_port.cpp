/*
 * Tells whether a loopback port is free by trying to listen on it and, when the address is
 * reported in use, by trying to connect to it. The sockets live only for the test, so the port is
 * not held for the caller afterwards.
 */
#include "platform/free_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// How long a connection attempt may take before the port counts as busy:
// a listener whose backlog is full does not answer at once.
constexpr int CONNECT_WAIT_MS = 1000;

// Only a refused connection answers false. A failed call, an unexpected error or a timeout counts
// as a listener, so doubt ends in Busy.
bool something_listens(std::uint16_t port) {
    Socket probe;
    if (probe.fd() < 0) return true;
    int flags = ::fcntl(probe.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(probe.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return true;
    auto address = loopback(port);
    if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == ECONNREFUSED) return false;
    if (errno != EINPROGRESS) return true;
    pollfd waiting{probe.fd(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, CONNECT_WAIT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return true;
    int error = 0;
    socklen_t length = sizeof error;
    // Once poll reports the socket, SO_ERROR holds the outcome of the connection that was started
    // without blocking.
    if (::getsockopt(probe.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return true;
    return error != ECONNREFUSED;
}

}  // namespace

PortState probe_loopback_port(std::uint16_t port) {
    {
        // The inner block closes this socket before the connection attempt below.
        Socket listener;
        if (listener.fd() < 0) return PortState::Busy;
        int on = 1;
        ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto address = loopback(port);
        if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (::listen(listener.fd(), 1) == 0) return PortState::Free;
        }
        // Other errors, such as a missing right to bind a low port, mean that a server would fail
        // too, so no connection is tried.
        if (errno != EADDRINUSE) return PortState::Busy;
    }
    return something_listens(port) ? PortState::Busy : PortState::Free;
}

}  // namespace platform
