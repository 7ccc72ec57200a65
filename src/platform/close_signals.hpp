#pragma once
// SIGTERM, SIGINT and SIGHUP as a request to close the app, heard by its
// event loop.
//
// A signal handler may do almost nothing safely, so the handler only writes
// one byte (the signal's number) into a pipe whose read end the event loop
// watches; the close itself runs there, as the window's close button's does.
//
// States: unwatched (the signals' default actions) -> watching (handlers
// installed, nothing heard) -> requested (the first signal wrote its byte at
// time T). While requested, a signal that comes within `SAME_REQUEST` of T
// belongs to the same request and is dropped: a service manager sends SIGHUP
// right after its SIGTERM, and a terminal's hang-up reaches the process from
// the kernel and again from its shell. A signal after that is the user
// insisting: the process ends at once by that signal's default action,
// whatever the close is doing. A forked child that has not yet reset its
// signals (see child_process) ends by the default action too, so it never
// writes into the app's pipe.
#include <chrono>

#include "platform/file_ops.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds SAME_REQUEST{300};

// Installs the handlers (once per process) and answers the pipe's read end,
// non-blocking and close-on-exec. A signal that the process was started
// with ignored (nohup, a background job) is left ignored.
[[nodiscard]] IoResult<File> watch_close_signals();

// Reads what the handler wrote; answers the first signal's number, or 0
// when nothing was there.
int take_close_signal(const File& read_end);

}  // namespace platform
