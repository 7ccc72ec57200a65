#include "shell/test_hooks.hpp"

#include <glib.h>

namespace shell::test_hooks {

// The product never opens WebKit's remote inspector, whatever the environment says.
void prepare_environment() {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}
void apply_seams(TestSeams&) {}

bool context_should_fail() { return false; }

const char* application_name() { return "vantor"; }
void on_context(WebKitWebContext*) {}
bool controlled_by_automation() { return false; }
void on_view(WebKitWebContext*, WebKitWebView*, GtkWidget*) {}

}  // namespace shell::test_hooks
