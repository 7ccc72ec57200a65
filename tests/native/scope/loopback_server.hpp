/*
 * Accepts connections on one thread and hands each to a worker thread, which reads one request,
 * answers by its path and closes the socket. The mutex guards the list of workers and the last
 * request; the stop flag and the connection count are atomic. Waits are cut into short slices that
 * look at the stop flag, so the destructor can join every thread before the members they use are
 * gone.
 */
#pragma once
// A small HTTP/1.1 server on a loopback address for the fetch service's
// tests and benchmark. One thread per connection, one response per
// connection. Routes:
//   /sse?n=N&gap_ms=G    N server-sent events, G ms apart, each flushed alone
//   /redirect?code=C&to=URL
//   /echo                answers "METHOD PATH\n", the request headers and the body
//   /set-cookie          sets "session=abc"
//   /stall               sends the head, then nothing until the client leaves
//   /silent              answers nothing until the client leaves
//   /bytes?n=N           N bytes of 'x'
//   /status?code=C       an empty response with that status
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A server that could not start has no thread and no port, and ok() is false; check it before
// using url().
class LoopbackServer {
public:
    explicit LoopbackServer(const char* address = "127.0.0.1") {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // Port 0 lets the system choose a free one, so servers in several tests or processes do
        // not collide. getsockname below tells which it was.
        addr.sin_port = 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 64) != 0) {
            ::close(m_listener);
            // Marks the failure for ok() and keeps the destructor from closing the descriptor
            // again.
            m_listener = -1;
            return;
        }
        socklen_t length = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_address = address;
        // Started last, when the port, the address and all members are ready.
        m_accept = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        // Set first, so that workers waiting for a client give up at their next look at the flag.
        m_stopping = true;
        // Wakes the thread blocked in accept4, which then returns an error and ends its loop.
        if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
        // Joined before the workers are collected, so no new worker can be added afterwards.
        if (m_accept.joinable()) m_accept.join();
        std::vector<std::thread> workers;
        {
            // The list is taken out under the lock and joined without it. A worker needs the same
            // lock to store its request, so joining while holding it could wait forever.
            std::lock_guard lock(m_mutex);
            workers.swap(m_workers);
        }
        for (auto& worker : workers) worker.join();
        // Closed last, so the descriptor's number cannot be reused while the accept thread still
        // has it.
        if (m_listener >= 0) ::close(m_listener);
    }

    bool ok() const { return m_listener >= 0; }
    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://" + m_address + ":" + std::to_string(m_port) + path; }
    // Counts accepted connections, even those that never send a full request, so zero means that
    // nobody connected.
    int connections() const { return m_connections.load(); }
    std::string last_request() const {
        std::lock_guard lock(m_mutex);
        return m_last_request;
    }

private:
    // Splits "/sse?n=50&gap_ms=1" into n=50 and gap_ms=1. Nothing is percent-decoded, a part
    // without "=" is skipped and a repeated name keeps its last value. The split is at the first
    // "=", so a redirect target may carry a query of its own, as long as it has no "&".
    static std::map<std::string, std::string> query_of(const std::string& target) {
        std::map<std::string, std::string> query;
        auto question = target.find('?');
        if (question == std::string::npos) return query;
        std::string rest = target.substr(question + 1);
        std::size_t start = 0;
        while (start < rest.size()) {
            auto end = rest.find('&', start);
            if (end == std::string::npos) end = rest.size();
            std::string pair = rest.substr(start, end - start);
            auto equals = pair.find('=');
            if (equals != std::string::npos) query[pair.substr(0, equals)] = pair.substr(equals + 1);
            start = end + 1;
        }
        return query;
    }

    static bool send_all(int fd, const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has left into an error return; the default signal would end the test process.
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void accept_loop() {
        while (!m_stopping) {
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++m_connections;
            // Sends small writes at once, so that single events are not held back to be joined
            // with later ones.
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Held while the thread is added. Finished workers stay in the list until the
            // destructor joins them.
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Waits up to the given time for the client to leave (or the server to stop).
    bool client_gone(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        // A timeout means the client is still there, unless the server is stopping.
        if (::poll(&p, 1, ms) <= 0) return m_stopping;
        char byte;
        // Peeking leaves the data in place: 0 means closed and a negative result an error, while
        // unread data means the client is still connected.
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    void serve(int fd) {
        std::string request;
        char buffer[8192];
        std::size_t head_end = std::string::npos;
        for (int rounds = 0; rounds < 1000 && head_end == std::string::npos; ++rounds) {
            // A minute at most for the request, a safety limit only: a busy
            // machine may be slow to send it. A stopping server stops waiting.
            bool readable = false;
            // 600 slices of 100 ms, so a stop is noticed within about a tenth of a second.
            for (int slice = 0; slice < 600 && !readable && !m_stopping; ++slice) {
                pollfd p{fd, POLLIN, 0};
                readable = ::poll(&p, 1, 100) > 0;
            }
            if (!readable) return;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
            // Searches all that has arrived, because the blank line may be split between two
            // reads.
            head_end = request.find("\r\n\r\n");
        }
        if (head_end == std::string::npos) return;
        std::size_t content_length = 0;
        {
            std::string lower_head = request.substr(0, head_end);
            for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading line break keeps a name that merely ends in "content-length" from
            // matching. The text searched for is 17 characters long, so the number starts 17 after
            // it; stoul skips the space.
            auto at = lower_head.find("\r\ncontent-length:");
            if (at != std::string::npos) content_length = std::stoul(lower_head.substr(at + 17));
        }
        // The first reads may already have brought part of the body. The total is the head, 4
        // bytes for the blank line and the announced length.
        for (int rounds = 0; rounds < 10000 && request.size() < head_end + 4 + content_length; ++rounds) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            // Stored before the answer goes out, so a client that has its answer can already look
            // it up.
            m_last_request = request;
        }
        std::string line = request.substr(0, request.find("\r\n"));
        std::string method = line.substr(0, line.find(' '));
        // For "POST /echo?x=1 HTTP/1.1" the last space is at 14, so the target is 14 - 4 - 1 = 9
        // characters, from position 5.
        std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
        std::string path = target.substr(0, target.find('?'));
        auto query = query_of(target);

        if (path == "/sse") {
            int n = std::stoi(query.count("n") ? query["n"] : "3");
            int gap = std::stoi(query.count("gap_ms") ? query["gap_ms"] : "0");
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                              "Connection: close\r\n\r\n"))
                return;
            for (int i = 0; i < n; ++i) {
                // Serves as the pause before each event, the first included, and ends early when
                // the client leaves.
                if (gap > 0 && client_gone(fd, gap)) return;
                auto now = std::chrono::steady_clock::now().time_since_epoch();
                long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
                if (!send_all(fd, "data: {\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(micros) + "}\n\n")) return;
            }
            return;
        }
        if (path == "/redirect") {
            // A missing code means 302. The target goes into Location as it stands, and a missing
            // one leaves it empty.
            std::string code = query.count("code") ? query["code"] : "302";
            send_all(fd, "HTTP/1.1 " + code + " Moved\r\nLocation: " + query["to"] +
                             "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
            return;
        }
        if (path == "/echo") {
            // Drops only the request line with its line break; headers, blank line and body follow
            // unchanged.
            std::string body = method + " " + target + "\n" + request.substr(line.size() + 2);
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Echo: yes\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            return;
        }
        if (path == "/set-cookie") {
            send_all(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: session=abc; Path=/; Max-Age=3600\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n");
            return;
        }
        if (path == "/stall") {
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nfirst"))
                return;
            // Waits up to a minute (600 times 100 ms). Without a length in the head, the client
            // cannot tell that no more will come.
            for (int i = 0; i < 600 && !client_gone(fd, 100); ++i) {
            }
            return;
        }
        if (path == "/silent") {
            for (int i = 0; i < 600 && !client_gone(fd, 100); ++i) {
            }
            return;
        }
        if (path == "/bytes") {
            std::size_t n = std::stoul(query.count("n") ? query["n"] : "0");
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n"))
                return;
            std::string block(65536, 'x');
            for (std::size_t sent = 0; sent < n;) {
                // For 6,000,000 bytes this makes 91 full blocks and a last one of 36,224.
                std::size_t part = std::min(block.size(), n - sent);
                if (!send_all(fd, block.substr(0, part))) return;
                sent += part;
            }
            return;
        }
        if (path == "/status") {
            send_all(fd, "HTTP/1.1 " + query["code"] + " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Any other path, such as "/", gets an empty 404.
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    int m_listener = -1;
    int m_port = 0;
    std::string m_address;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_accept;
    // Mutable, so that the const last_request() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::string m_last_request;
};
