#pragma once
#include "shell/app.hpp"

namespace shell {

// Creates the window from its settings, with the web view that loads the
// page from the app origin. Answers the failure text when it cannot.
Status create_main_window(App& app, const WindowSettings& settings);

// Closes the main window as its close button does: the page is told, then
// the window goes and the event loop ends. A close asked while one is under
// way is the same close; before the window exists the loop simply ends.
void close_main_window(App& app);

// The page's own origin.
inline constexpr const char* APP_SCHEME = "app";
inline constexpr const char* APP_ORIGIN = "app://localhost";

}  // namespace shell
