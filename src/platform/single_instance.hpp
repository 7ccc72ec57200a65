#pragma once
// One running instance per data folder.
//
// The instance that holds the lock file of the folder (an open-file-
// description lock, released by the kernel when the process ends, however it
// ends) is the primary. While it holds the lock it listens on a Unix socket
// beside the lock file. A later launch on the same folder finds the lock
// taken, connects to the socket and waits for the primary's one-line
// acknowledgement; then it ends without touching the folder's data.
//
// Invariants: only the lock holder binds or removes the socket, so a stale
// socket left by a crash is replaced by the next primary and never by a
// launch that hands over. The socket is reached through the folder's open
// descriptor (/proc/self/fd/N/name), so a deep data folder never exceeds the
// address length of a Unix socket. Works with or without a session bus.
//
// The primary hands its lock and listener to the process's claim, which
// every end of the process lets go of first, closing both itself: the
// kernel closes a process's descriptors only once its last thread has left
// the kernel, and a thread held in fsync by a device that no longer answers
// keeps them open, and the folder locked, long after the process's own code
// has ended.
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/file_ops.hpp"
#include "util/result.hpp"

namespace platform {

inline constexpr const char* INSTANCE_LOCK_NAME = ".instance.lock";
inline constexpr const char* INSTANCE_SOCKET_NAME = ".instance.sock";

// What the primary keeps for its whole life: the locked file and the
// listening socket (non-blocking, close-on-exec).
struct PrimaryInstance {
    File lock;
    File listener;
};

// Claims `folder` (created when missing) for this process, or hands over to
// the process that holds it. Answers the primary's lock and listener, or
// nothing when a running instance acknowledged the request. A holder that
// neither answers nor lets go within `limit` is a failure.
[[nodiscard]] Result<std::optional<PrimaryInstance>> claim_or_hand_over(const std::filesystem::path& folder,
                                                                        std::chrono::milliseconds limit);

// Hands the primary's lock and listener to the process for the rest of its
// life (once): from then on only the functions below close them.
void hold_claim(PrimaryInstance primary);
// The held listener, or -1 once it was closed (or when none is held).
int held_listener();
// Closes the held listener: a later launch waits for the lock instead of
// handing over.
void stop_listening();
// Closes the held listener and the held lock, now. Async-signal-safe; later
// calls do nothing.
void let_go_of_claim();

// Takes every request waiting on the primary's listener and acknowledges it;
// answers how many came from this user (others are closed unanswered), or
// -1 with errno set when the listener cannot take them (out of descriptors).
// Never blocks.
[[nodiscard]] int accept_hand_overs(int listener);
[[nodiscard]] inline int accept_hand_overs(const File& listener) { return accept_hand_overs(listener.fd()); }

}  // namespace platform
