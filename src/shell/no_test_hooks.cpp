#include "shell/test_hooks.hpp"

namespace shell::test_hooks {

const char* application_name() { return "vantor"; }
void on_context(WebKitWebContext*) {}
bool controlled_by_automation() { return false; }
void on_view(WebKitWebContext*, WebKitWebView*, GtkWidget*) {}

}  // namespace shell::test_hooks
