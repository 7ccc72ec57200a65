#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "shell/bridge.hpp"
#include "shell/downloads.hpp"
#include "shell/test_hooks.hpp"
#include "shell/web_view_paths.hpp"

extern const unsigned char WINDOW_ICON_PNG[];
extern const std::size_t WINDOW_ICON_PNG_size;

namespace shell {
namespace {

// The window icon, from the PNG compiled into the executable; none when it
// does not decode.
void set_window_icon(GtkWidget* window) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, WINDOW_ICON_PNG, WINDOW_ICON_PNG_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window), icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// WebKitGTK composites the whole window for every frame of any animation,
// and where the window is drawn without a GPU that is software work over
// every pixel, many times what the change itself needs. WebKit can limit
// each frame to the regions that changed; in the WebKitGTK this is built on
// that is a feature off by default, found here by name and left alone where
// a WebKit does not offer it.
void composite_only_changed_regions(WebKitSettings* web_settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0) {
            webkit_settings_set_feature_enabled(web_settings, feature, TRUE);
            break;
        }
    }
    webkit_feature_list_unref(features);
}

// ---------------------------------------------------------------------------
// The asset protocol: every request of the page is answered from the
// embedded files, HTML with its content security policy.

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the app's own host is served; anything else is not ours.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    if (!parsed || !host || std::string(host) != "localhost") {
        if (parsed) g_uri_unref(parsed);
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);

    auto served = serve_asset(*app->context().assets, app->context().config.csp, path, os_random64);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// The window shows its start page and nothing else, and never opens another
// window. The page's content (an answer's links above all) must not move it:
// a link to another address of the app origin, or to the start page with a
// query such as "?runtime=mock", would swap or reconfigure the running page.
// So a navigation goes through only when it asks for exactly the start page
// and is a load or a reload, which the native side and the page's own code
// make; a link clicked, a form sent or a step through the history never
// does. WebKitGTK does not say which frame a navigation is for, so the rule
// holds for every frame; the page has none of its own.

bool may_navigate(WebKitNavigationType type, const char* uri, const std::string& start_page) {
    if (!uri || start_page != uri) return false;
    return type == WEBKIT_NAVIGATION_TYPE_OTHER || type == WEBKIT_NAVIGATION_TYPE_RELOAD;
}

struct NavigationRule {
    App* app;
    std::string start_page;
};

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    const auto* rule = static_cast<const NavigationRule*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The page's exports are blob links of its own origin: saved, never shown.
        if (is_own_blob_uri(uri)) {
            rule->app->saves().offered(uri);
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        if (!may_navigate(webkit_navigation_action_get_navigation_type(action), uri, rule->start_page)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    return FALSE;
}

// Whether the view holds a page whose process runs: false from an end of that
// process until a page is committed again, and for good once the window
// gave up loading it.
bool g_page_live = true;

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    forget_waiting_calls();
    g_page_live = true;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Closing the window. The page hears "window-closing" first, so that it can
// write what it shows (an answer still streaming) to its storage before it
// goes, and the window is destroyed only once the page's listeners have run,
// or after CLOSE_NOTICE_LIMIT_MS when the page does not answer, so a stuck or
// crashed page never keeps the window open. The wait runs the window's loop
// within the close itself: whoever asked for the close (the window manager,
// the page, an automation session, a close signal) finds the window gone
// when it returns. Closing is never refused; a close asked while the page is
// being told is the same close. Saves the page began before it still land
// once the window has gone (see saves_under_way.hpp).
constexpr guint CLOSE_NOTICE_LIMIT_MS = 3000;

struct CloseNotice {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint timer = 0;
    CloseNotice() = default;
    CloseNotice(const CloseNotice&) = delete;
    CloseNotice& operator=(const CloseNotice&) = delete;
    ~CloseNotice() { g_main_loop_unref(loop); }
};

bool g_closing = false;

// The page's answer may come after the limit, when the close has gone on
// without it: it holds its own share of the notice.
void page_told_of_close(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<CloseNotice>> notice(static_cast<std::shared_ptr<CloseNotice>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    g_clear_error(&error);
    g_main_loop_quit((*notice)->loop);
}

gboolean close_notice_expired(gpointer data) {
    auto* notice = static_cast<CloseNotice*>(data);
    notice->timer = 0;
    g_main_loop_quit(notice->loop);
    return G_SOURCE_REMOVE;
}

// The app's dialogs go with its window: each answers what waits on it as its
// Cancel button does (a picker answers that nothing was picked) and leaves
// the screen, so none outlives the window while saves still land.
void close_dialogs(GtkWidget* main_window) {
    GList* windows = gtk_window_list_toplevels();
    // Held: an answer may destroy its dialog, or another one.
    for (GList* item = windows; item; item = item->next) g_object_ref(item->data);
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* other = GTK_WIDGET(item->data);
        if (other != main_window && GTK_IS_DIALOG(other) && gtk_widget_get_visible(other)) {
            gtk_dialog_response(GTK_DIALOG(other), GTK_RESPONSE_CANCEL);
            // One whose owner keeps it after its answer is hidden all the same.
            if (gtk_widget_get_visible(other)) gtk_widget_hide(other);
        }
        g_object_unref(other);
    }
    g_list_free(windows);
}

}  // namespace

void close_main_window(App& app) {
    if (g_closing) return;
    g_closing = true;
    app.stop_hand_overs();
    close_dialogs(app.main_window());
    GtkWidget* window = app.main_window();
    WebKitWebView* view = app.main_view();
    if (!window || !view) {
        gtk_main_quit();
        return;
    }
    g_object_ref(window);
    // A page whose process has ended has nothing to write and cannot hear.
    if (g_page_live) {
        auto notice = std::make_shared<CloseNotice>();
        dispatch_event_to_view(view, "window-closing", "null", page_told_of_close,
                               new std::shared_ptr<CloseNotice>(notice));
        notice->timer = g_timeout_add(CLOSE_NOTICE_LIMIT_MS, close_notice_expired, notice.get());
        g_main_loop_run(notice->loop);
        if (notice->timer) g_source_remove(notice->timer);
    }
    // The page may have opened a dialog while it was told.
    close_dialogs(window);
    // A file the page offered just before the close becomes the app's save
    // only when the web view starts its download, which it does only while
    // the page lives: the window leaves the screen now, and goes once that
    // has happened.
    if (app.saves().offers_pending()) {
        gtk_widget_hide(window);
        app.saves().wait_for_offers();
        close_dialogs(window);
    }
    gtk_widget_destroy(window);
    g_object_unref(window);
}

namespace {

// The end of the page's process. The window never stays frozen on the last
// frame of a page that is gone: unless the app is closing, the page is loaded
// again at once, and on its start it takes what the last one left (the
// reason, to say what happened, and the answer it was streaming; see
// page_ends.hpp). A page that keeps ending is not loaded in a loop: after
// GIVE_UP_ENDS ends within GIVE_UP_WINDOW the window shows a plain message
// in its place instead, with the way out, and loads nothing more. Nothing
// stored is touched either way; the model server, the instance lock and the
// close are the app's, not the page's, and go on as they are.
struct PageReload {
    App* app;
    std::string start_page;
};

constexpr const char* PAGE_LOST_TITLE = "La pagina di Vantor non risponde più";
constexpr const char* PAGE_LOST_TEXT =
    "La pagina si è chiusa in modo imprevisto tre volte in un minuto e non viene più ricaricata. "
    "Per continuare chiudi Vantor e riaprilo. Le conversazioni salvate non sono state toccate.";

PageEndReason end_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return PageEndReason::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return PageEndReason::ExceededMemory;
    default: return PageEndReason::Ended;
    }
}

const char* reason_text(PageEndReason reason) {
    switch (reason) {
    case PageEndReason::Crashed: return "per un arresto anomalo";
    case PageEndReason::ExceededMemory: return "per memoria esaurita";
    case PageEndReason::Ended: return "su richiesta della vista web";
    }
    return "";
}

// The plain message in place of the web view. The view itself is kept, out
// of the window, for the rest of the run: the close and the app's events
// still address it, and it never loads again.
void show_page_lost(GtkWidget* window, WebKitWebView* view) {
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 48);
    gtk_widget_set_margin_end(box, 48);
    GtkWidget* title = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", PAGE_LOST_TITLE);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    GtkWidget* text = gtk_label_new(PAGE_LOST_TEXT);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);
}

gboolean reload_page(gpointer data) {
    const auto* reload = static_cast<const PageReload*>(data);
    if (g_closing || g_page_live) return G_SOURCE_REMOVE;
    if (WebKitWebView* view = reload->app->main_view()) webkit_web_view_load_uri(view, reload->start_page.c_str());
    return G_SOURCE_REMOVE;
}

gboolean page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    const auto* reload = static_cast<const PageReload*>(data);
    if (g_closing) return FALSE;
    g_page_live = false;
    PageEndReason why = end_reason(reason);
    if (reload->app->page_ends().ended(why, PageEnds::Clock::now()) == PageEndAction::GiveUp) {
        std::fputs("vantor: il processo della pagina è terminato tre volte in un minuto: la pagina non viene "
                   "ricaricata\n",
                   stderr);
        std::fflush(stderr);
        if (GtkWidget* window = reload->app->main_window()) show_page_lost(window, view);
        return TRUE;
    }
    std::fprintf(stderr, "vantor: il processo della pagina è terminato %s: la pagina viene ricaricata\n",
                 reason_text(why));
    std::fflush(stderr);
    // Loaded from the loop, once the view has finished with the end it reports.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, reload_page, new PageReload(*reload),
                    [](gpointer copy) { delete static_cast<PageReload*>(copy); });
    return TRUE;
}

gboolean window_delete(GtkWidget*, GdkEvent*, gpointer app) {
    close_main_window(*static_cast<App*>(app));
    return TRUE;
}

void view_close(WebKitWebView*, gpointer app) { close_main_window(*static_cast<App*>(app)); }

void window_destroyed(GtkWidget*, gpointer data) { static_cast<App*>(data)->on_main_window_destroyed(); }

// Files dropped onto the window are granted to the page's file scope.
void drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer app) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    if (!paths.empty()) static_cast<App*>(app)->files_dropped(paths);
}

// The local data folder, open for the whole run when the web view reaches it
// by its descriptor (see web_view_paths). The process ends with _exit, so the
// descriptor is never closed under the web view.
platform::File g_local_data_folder;

// The web view's own folder inside the local data folder.
constexpr std::string_view WEB_VIEW_FOLDER = "/EBWebView";

// The name under which the web view keeps its storage and cache in the local
// data folder. Where that folder's path is one the web view cannot hold and
// no other name reaches it, or one too long for the page's storage, the app
// does not start: the page's storage would go to the working directory, or
// keep nothing, and the history would be lost at the next start.
Result<std::string> web_view_data_folder(const std::filesystem::path& local) {
    const std::string path = local.string();
    // The folder exists (the claim on it made it). A path the system cannot
    // resolve (longer, links resolved, than it allows) is one the page's
    // storage cannot resolve either, which would then keep nothing.
    auto real = platform::canonicalize(path);
    if (!real)
        return fail(fmt::format(
            "Impossibile avviare Vantor: la vista web non può usare la cartella dei dati {}, il cui percorso non si "
            "risolve ({}): la vista web ne accetta al massimo {} byte. Sposta la cartella in un percorso più breve, "
            "oppure indica un'altra cartella dei dati con la variabile XDG_DATA_HOME.",
            display_path(path), real.error().text, LONGEST_STORAGE_BASE - WEB_VIEW_FOLDER.size()));
    if (real->size() + WEB_VIEW_FOLDER.size() > LONGEST_STORAGE_BASE)
        return fail(fmt::format(
            "Impossibile avviare Vantor: la vista web non può usare la cartella dei dati {}, il cui percorso è lungo "
            "{} byte: la vista web ne accetta al massimo {}. Sposta la cartella in un percorso più breve, oppure "
            "indica un'altra cartella dei dati con la variabile XDG_DATA_HOME.",
            display_path(*real), real->size(), LONGEST_STORAGE_BASE - WEB_VIEW_FOLDER.size()));
    if (web_view_can_hold(path)) return path;
    auto refused = [&](const platform::IoError& error) {
        return fail(fmt::format(
            "Impossibile avviare Vantor: la vista web non può usare la cartella dei dati {}, il cui nome non è "
            "in UTF-8 ({}). Rinomina la cartella con un nome in UTF-8, oppure indica un'altra cartella dei dati "
            "con la variabile XDG_DATA_HOME.",
            display_path(path), error.text));
    };
    if (auto made = platform::make_dirs(path); !made) return refused(made.error());
    auto opened = platform::open_dir(path);
    if (!opened) return refused(opened.error());
    auto name = web_view_folder_name(path, *opened);
    if (!name) return refused(name.error());
    g_local_data_folder = std::move(*opened);
    return *name;
}

}  // namespace

Status create_main_window(App& app, const WindowSettings& settings) {
    auto local = app.handle().local_data_dir();
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (local) {
        auto folder = web_view_data_folder(*local);
        if (!folder) return fail(folder.error());
        std::string base = *folder + std::string(WEB_VIEW_FOLDER);
        std::string cache = base + "/cache";
        data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new(nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, serve_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    install_downloads(app, context);
    test_hooks::on_context(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(app, content);
    for (auto& plugin : app.plugins()) {
        std::string script = plugin->page_script();
        if (script.empty()) continue;
        const char* allow[] = {"app://localhost/*", nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools.value_or(false));
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
    if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
    composite_only_changed_regions(web_settings);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", web_settings, "is-controlled-by-automation",
                                              test_hooks::controlled_by_automation() ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    set_window_icon(window);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
    if (settings.min_width || settings.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(GTK_WINDOW(window), settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    std::string url = std::string(APP_ORIGIN) + "/" + settings.url;
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide_policy), new NavigationRule{&app, url},
                          [](gpointer rule, GClosure*) { delete static_cast<NavigationRule*>(rule); },
                          GConnectFlags{});
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(page_process_ended), new PageReload{&app, url},
                          [](gpointer reload, GClosure*) { delete static_cast<PageReload*>(reload); },
                          GConnectFlags{});
    g_signal_connect(view, "close", G_CALLBACK(view_close), &app);
    g_signal_connect(window, "delete-event", G_CALLBACK(window_delete), &app);
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), &app);
    if (settings.drag_drop_enabled)
        g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), &app);

    app.on_main_window_created(window, view);
    test_hooks::on_view(context, view, window);

    webkit_web_view_load_uri(view, url.c_str());
    if (settings.visible) gtk_widget_show_all(window);
    if (settings.focus) gtk_window_present(GTK_WINDOW(window));
    return {};
}

}  // namespace shell
