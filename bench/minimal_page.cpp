// The smallest page the app's window could show, served the way the app
// serves its own: a web view with its own data folder, the page and one
// module script from a custom secure scheme. It prints one JSON line with
// the page's marks (first script, interactive) and the wall-clock time at
// which the page became interactive, then quits. bench/page_startup.py runs
// it beside the app to give the floor that WebKitGTK itself sets.
//
// With --app-markup DIST it serves instead the app's built page from DIST
// (its markup, stylesheet and font script) with this module in place of the
// app's, and lays the page out once before it is interactive: the floor of
// the app's own markup and stylesheet, without the app's script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "shell/page_marks.hpp"

namespace {

constexpr const char* PAGE = R"HTML(<!doctype html>
<html lang="it"><head><meta charset="utf-8"><title>minimal</title>
<script type="module" src="/main.js"></script></head>
<body><button id="b">ok</button></body></html>)HTML";

// "?history=seed" stores a history shaped like the app benchmark's (1,000
// conversations of 20 messages); "?history=read" reads it back before the
// page is interactive, so the figure includes what the web view takes to load
// that much local storage.
constexpr const char* SCRIPT = R"JS(performance.mark('vantor-script-start');
const KEY = 'pexa-chat-conversations-v1';
const mode = new URLSearchParams(location.search).get('history');
if (mode === 'seed') {
  const conversations = [];
  for (let c = 0; c < 1000; c += 1) {
    const messages = [];
    for (let m = 0; m < 20; m += 1) {
      messages.push(m % 2 === 0
        ? { role: 'user', text: `Penale di recesso nel contratto ${c}, punto ${m}?`, timestamp: 1700000000000 + m }
        : { role: 'assistant', text: `La penale è il **10%** del canone (art. ${m}).`, timestamp: 1700000000000 + m,
            status: 'complete', trace: [], citations: [], citation: null, contextMeta: { policy: 'standard', historyCount: 4, sourceIds: [] } });
    }
    conversations.push({ id: `chat-${c}`, title: `Conversazione ${c}`, preview: 'Risposta', updatedAt: 1700000000000 + c, messages });
  }
  localStorage.setItem(KEY, JSON.stringify(conversations));
}
if (mode === 'read') localStorage.getItem(KEY);
const layOut = new URLSearchParams(location.search).has('layout');
const ready = () => {
  document.getElementById('b')?.addEventListener('click', () => {});
  if (layOut) void document.body.offsetHeight;
  performance.mark('vantor-interactive');
};
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true }); else ready();
)JS";

// The folder of the app's built page, when its markup is served.
std::string g_app_page;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string type_of(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// The app's page with this module in place of the app's own.
std::string app_page(const std::string& path) {
    if (path == "/main.js") return SCRIPT;
    if (path != "/index.html") return file_text(g_app_page + path);
    static const std::regex APP_MODULE(R"(<script[^>]*type="module"[^>]*></script>)");
    return std::regex_replace(file_text(g_app_page + "/index.html"), APP_MODULE,
                              R"(<script type="module" src="/main.js"></script>)");
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string body = !g_app_page.empty() ? app_page(path) : path == "/main.js" ? SCRIPT : PAGE;
    std::string type = path == "/main.js" ? "text/javascript" : !g_app_page.empty() ? type_of(path) : "text/html";
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void print_marks(const std::string& marks) {
    std::printf("%s\n", marks.c_str());
    std::fflush(stdout);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal-page-bench DATA_FOLDER [--seed-history | --read-history] [--app-markup DIST]\n");
        return 2;
    }
    std::string page = "app://localhost/index.html";
    if (argc > 2 && std::string(argv[2]) == "--seed-history") page += "?history=seed";
    if (argc > 2 && std::string(argv[2]) == "--read-history") page += "?history=read";
    if (argc > 4 && std::string(argv[3]) == "--app-markup") {
        g_app_page = argv[4];
        page += page.find('?') == std::string::npos ? "?layout" : "&layout";
    }
    std::string base = argv[1];
    std::string cache = base + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    shell::page_marks::report_when_interactive(view, print_marks);
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
