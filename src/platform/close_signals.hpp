#pragma once
// SIGTERM, SIGINT and SIGHUP as a request to close the app, heard by its
// event loop.
//
// These signals rarely come to the app alone: Ctrl+C and a terminal's
// hang-up reach its whole process group, a service manager signals every
// process of the session. The web view's own processes (and the model
// server) are children of the app and would die at once, before the page
// could be told. So the three signals are blocked in the first thread before
// the app makes any other thread or child: every thread and every child made
// after starts with them blocked, and the children end when the app ends
// them or when the app is gone. One thread of this module takes them with
// sigwaitinfo. A thread that a library started as it loaded, before any code
// of the app ran, may still take one: for it a handler does the same, with
// async-signal-safe calls only.
//
// States: unwatched (the signals' default actions) -> starting (blocked,
// waited for and handled, but no window and no loop yet: nothing can be under
// way, so a signal ends the process at once by its default action, as before
// the app took the signals; a start-up held by a display that does not
// answer would otherwise never hear it) -> watching (the loop takes them, see
// `let_loop_take_close_signals`; nothing heard) -> requested (the first
// signal came at time T: its number is written into a pipe whose read end
// the event loop watches; the close itself runs there, as the window's close
// button's does). While
// requested, a signal that comes within `SAME_REQUEST` of T belongs to the
// same request and is dropped: a service manager sends SIGHUP right after
// its SIGTERM, and a terminal's hang-up reaches the process from the kernel
// and again from its shell. A signal after that is the user insisting: the
// process ends at once by that signal's default action, whatever the close
// is doing. Every end by a signal first lets go of the instance's claim on
// its data folder (see single_instance.hpp).
//
// A signal that the process was started with ignored (nohup, a background
// job) is left ignored, and is never waited for. It is blocked as well: the
// web view's processes are started by a spawner that sets the close signals
// back to their default action in the child, and only the blocked mask
// passes through it, so blocked they go on when a terminal's hang-up reaches
// the whole group, as the app does.
#include <chrono>
#include <csignal>

#include "platform/file_ops.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds SAME_REQUEST{300};

// Blocks the signals, starts the thread that waits for them and installs the
// handler; answers the pipe's read end, non-blocking and close-on-exec.
// Called once, by the first thread, before the app makes any other thread.
[[nodiscard]] IoResult<File> watch_close_signals();

// From now on a close signal asks the event loop for the close: called on
// the window thread once the window exists and the loop runs. Before it, a
// close signal ends the process at once.
void let_loop_take_close_signals();

// The signals a child starts with blocked (see child_process): it ends when
// the app ends it, or with the app.
sigset_t close_signals_of_children();

// Reads what the waiting thread wrote; answers the first signal's number, or
// 0 when nothing was there.
int take_close_signal(const File& read_end);

}  // namespace platform
