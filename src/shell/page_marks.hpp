#pragma once
// Waits for the page's two start-up marks (first script, interactive) and
// hands them over as one JSON text with the wall-clock time at which the page
// became interactive. Used by the test variant and the start-up benchmark's
// minimal page; the product never includes it.
#include <webkit2/webkit2.h>

#include <string>

namespace shell::page_marks {

inline constexpr const char* READ_MARKS = R"JS((() => {
  const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
  const interactive = mark('vantor-interactive');
  if (interactive === null) return '';
  const steps = performance.getEntriesByType('mark').filter((entry) => entry.name.startsWith('vantor-'))
    .map((entry) => [entry.name.slice('vantor-'.length), entry.startTime]);
  return JSON.stringify({ scriptStart: mark('vantor-script-start'), interactive,
                          interactiveEpochMs: performance.timeOrigin + interactive, steps });
})())JS";

using MarksDone = void (*)(const std::string& marks_json);

inline void poll(WebKitWebView* view, MarksDone done);

inline void read(GObject* object, GAsyncResult* result, gpointer done) {
    auto* view = WEBKIT_WEB_VIEW(object);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
    char* text = value ? jsc_value_to_string(value) : nullptr;
    if (value) g_object_unref(value);
    std::string marks = text ? text : "";
    g_free(text);
    if (!marks.empty()) return reinterpret_cast<MarksDone>(done)(marks);
    // Not interactive yet: look again shortly.
    struct Again {
        WebKitWebView* view;
        MarksDone done;
    };
    g_timeout_add(5, [](gpointer data) -> gboolean {
        auto* again = static_cast<Again*>(data);
        poll(again->view, again->done);
        delete again;
        return G_SOURCE_REMOVE;
    }, new Again{view, reinterpret_cast<MarksDone>(done)});
}

inline void poll(WebKitWebView* view, MarksDone done) {
    webkit_web_view_evaluate_javascript(view, READ_MARKS, -1, nullptr, nullptr, nullptr, read,
                                        reinterpret_cast<gpointer>(done));
}

// Starts polling when the view's load finishes.
inline void report_when_interactive(WebKitWebView* view, MarksDone done) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer d) {
        if (event == WEBKIT_LOAD_FINISHED) poll(v, reinterpret_cast<MarksDone>(d));
    }), reinterpret_cast<gpointer>(done));
}

}  // namespace shell::page_marks
