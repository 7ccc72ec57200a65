#pragma once
// The bridge between the page and the native commands.
//
// The page posts a window message; a relay script that lives in an isolated
// script world of the app's top frame forwards it to the native handler with
// the per-run key that only the relay knows, and posts the answer back. The
// native side checks the key and the origin, applies the capability and
// routes the call to a plugin or to the application's command handler.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace shell {

inline constexpr const char* BRIDGE_WORLD = "vantor-bridge";
inline constexpr const char* BRIDGE_HANDLER = "vantor";
// The shell's own calls that carry the page's work across an end of its process.
inline constexpr std::string_view KEEP_SHOWN_ANSWER = "shell:keep_shown_answer";
inline constexpr std::string_view DROP_SHOWN_ANSWER = "shell:drop_shown_answer";
inline constexpr std::string_view TAKE_PAGE_END = "shell:take_page_end";

// Installs the relay and the message handler into the view's content manager.
void install_bridge(App& app, WebKitUserContentManager* manager);

// The decision for one call, apart from GTK so that it can be reasoned about alone.
struct BridgeCall {
    std::string command;
    std::string args_json;  // the arguments as the page serialised them
    bool bytes = false;
};

// A new page has no relay waiting for the answers of the last one's batched
// calls: they are dropped when it arrives, and dropped again if they come in later.
void forget_waiting_calls();

// Delivers a named event to the page of the view. `handled`, when given, is
// called back (with `data`) once the page's listeners have run, or the page
// could not run them; it must finish the evaluation on the view.
void dispatch_event_to_view(WebKitWebView* view, std::string_view event, const std::string& payload_json,
                            GAsyncReadyCallback handled = nullptr, gpointer data = nullptr);

}  // namespace shell
