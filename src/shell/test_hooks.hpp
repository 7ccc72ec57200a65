#pragma once
// Automation hooks of the test variant (vantor-test). The product build links
// the empty versions, so none of this exists in `vantor`.
#include <webkit2/webkit2.h>

#include "app_handle.hpp"

namespace shell::test_hooks {

// Called first thing at start-up.
void prepare_environment();
// Fills the test-only values (a test catalog entry, a CA file, a shorter
// readiness limit); the product leaves them empty.
void apply_seams(TestSeams& seams);
// True when the test asks start-up to fail while the context is built.
bool context_should_fail();
// The application name the web view reports: "vantor" or "vantor-test".
const char* application_name();
// Called once the web context exists, before the view is made.
void on_context(WebKitWebContext* context);
// Answers the properties the web view is created with.
bool controlled_by_automation();
// Called once the main view exists.
void on_view(WebKitWebContext* context, WebKitWebView* view, GtkWidget* window);

}  // namespace shell::test_hooks
