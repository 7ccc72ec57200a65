#pragma once

// Starts the desktop application on the calling (main) thread; never returns.
[[noreturn]] void run();
