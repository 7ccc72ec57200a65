#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The primary's answer to a launch that hands over.
constexpr char ACKNOWLEDGEMENT[] = "ok\n";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr int LISTEN_BACKLOG = 16;

// The claim held for the process; -1 once closed. Whoever exchanges a
// descriptor out closes it, so none is closed twice (a signal may end the
// process while the window thread stops listening).
std::atomic<int> g_held_lock{-1};
std::atomic<int> g_held_listener{-1};

void close_held(std::atomic<int>& held) {
    int fd = held.exchange(-1);
    if (fd >= 0) ::close(fd);
}

std::string system_text(int code) { return io_error(code).text; }

// The socket's address through the folder's descriptor: short whatever the
// folder's own path is.
Result<sockaddr_un> socket_address(const File& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + INSTANCE_SOCKET_NAME;
    if (path.size() >= sizeof address.sun_path) return fail("percorso del socket troppo lungo");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

Result<File> new_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(system_text(errno));
    return File(fd, {});
}

// Binds the listener, replacing a socket that an ended primary left behind.
// Only the lock holder calls this.
Result<File> listen_in(const File& folder) {
    if (::unlinkat(folder.fd(), INSTANCE_SOCKET_NAME, 0) != 0 && errno != ENOENT) return fail(system_text(errno));
    auto address = socket_address(folder);
    if (!address) return fail(address.error());
    auto listener = new_socket();
    if (!listener) return fail(listener.error());
    if (::bind(listener->fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail(system_text(errno));
    // Only this user may ask; the folder is the user's own as well.
    if (::fchmodat(folder.fd(), INSTANCE_SOCKET_NAME, S_IRUSR | S_IWUSR, 0) != 0) return fail(system_text(errno));
    if (::listen(listener->fd(), LISTEN_BACKLOG) != 0) return fail(system_text(errno));
    return listener;
}

// Asks the lock holder to take over. True once it acknowledged; false when
// nobody listens (yet, or any more), the line closed unanswered, or the
// deadline came first: the caller then tries the lock again.
bool ask_primary(const File& folder, Clock::time_point deadline) {
    auto address = socket_address(folder);
    auto connection = new_socket();
    if (!address || !connection) return false;
    if (::connect(connection->fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return false;
    // The primary answers from its event loop, which may still be starting.
    std::string answer;
    while (answer.size() < sizeof ACKNOWLEDGEMENT - 1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watch{connection->fd(), POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char buffer[sizeof ACKNOWLEDGEMENT];
        ssize_t got = ::recv(connection->fd(), buffer, sizeof ACKNOWLEDGEMENT - 1 - answer.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer == ACKNOWLEDGEMENT;
}

}  // namespace

Result<std::optional<PrimaryInstance>> claim_or_hand_over(const std::filesystem::path& folder,
                                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (auto made = make_dirs(folder.string()); !made) return fail(made.error().text);
    auto opened_folder = open_dir(folder.string());
    if (!opened_folder) return fail(opened_folder.error().text);
    auto lock = open_lock_file((folder / INSTANCE_LOCK_NAME).string());
    if (!lock) return fail(lock.error().text);

    for (;;) {
        auto locked = try_lock_exclusive(*lock);
        if (!locked) return fail(locked.error().text);
        if (*locked) {
            auto listener = listen_in(*opened_folder);
            if (!listener) return fail(listener.error());
            return PrimaryInstance{std::move(*lock), std::move(*listener)};
        }
        if (ask_primary(*opened_folder, deadline)) return std::nullopt;
        if (Clock::now() >= deadline) return fail("l'istanza già aperta non risponde");
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

void hold_claim(PrimaryInstance primary) {
    g_held_listener.store(primary.listener.release());
    g_held_lock.store(primary.lock.release());
}

int held_listener() { return g_held_listener.load(); }

void stop_listening() { close_held(g_held_listener); }

void let_go_of_claim() {
    close_held(g_held_listener);
    close_held(g_held_lock);
}

int accept_hand_overs(int listener) {
    int taken = 0;
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return taken;
            // Out of descriptors or buffers: the connection stays queued, so
            // the listener would wake its watcher again at once.
            return -1;
        }
        File connection(fd, {});
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) continue;
        // A peer that is gone or does not read loses only its answer.
        [[maybe_unused]] auto sent = ::send(fd, ACKNOWLEDGEMENT, sizeof ACKNOWLEDGEMENT - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++taken;
    }
}

}  // namespace platform
