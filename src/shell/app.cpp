#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "context/csp.hpp"
#include "platform/close_signals.hpp"
#include "platform/single_instance.hpp"
#include "shell/bridge.hpp"
#include "shell/test_hooks.hpp"
#include "shell/window.hpp"
#include "model_runtime.hpp"

namespace shell {
namespace {

App* g_app = nullptr;

std::string make_run_key() {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(os_random64()),
                  static_cast<unsigned long long>(os_random64()));
    return text;
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_ready(gpointer data) {
    auto* app = static_cast<App*>(data);
    // The windows come first, then the ready event reaches the plugins and the hook.
    for (const auto& settings : app->context().config.windows) {
        if (!settings.create) continue;
        auto created = create_main_window(*app, settings);
        if (!created) {
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
            std::fflush(stderr);
            platform::let_go_of_claim();
            _exit(1);
        }
    }
    // Only now can a close signal find something to close.
    platform::let_loop_take_close_signals();
    app->deliver(RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

gboolean on_hand_over(gint, GIOCondition, gpointer data) {
    auto* app = static_cast<App*>(data);
    int taken = platform::accept_hand_overs(platform::held_listener());
    if (taken > 0) app->present_main_window();
    if (taken >= 0) return G_SOURCE_CONTINUE;
    // Watching on would spin the window thread; a later launch then waits
    // for its answer and fails with its own text.
    std::fprintf(stderr, "vantor: passaggio a questa finestra non più accettato: %s\n", std::strerror(errno));
    return G_SOURCE_REMOVE;
}

// The first close signal starts the close; later ones never reach the loop
// (see platform/close_signals.hpp), so the watch ends here.
gboolean on_close_signal(gint, GIOCondition, gpointer data) {
    auto* app = static_cast<App*>(data);
    (void)platform::take_close_signal(app->close_signals());
    close_main_window(*app);
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    std::unique_ptr<App> app(new App());
    app->m_state = std::move(m_state);
    app->m_plugins = std::move(m_plugins);
    app->m_handler = std::move(m_handler);
    app->m_context = std::move(context);
    app->m_run_key = make_run_key();

    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // A download or a readiness wait holds one task worker for its whole run
    // (minutes), so there are more workers than processors: other commands
    // must never queue behind a few long ones.
    app->m_tasks = std::make_unique<ThreadPool>("vantor-task", std::max(16u, 2 * cpus));
    app->m_blocking = std::make_unique<ThreadPool>("vantor-blocking", std::max(8u, 2 * cpus));
    app->m_file_scope = std::make_unique<FileScope>();

    AppHandle& handle = app->m_handle;
    handle.tasks = app->m_tasks.get();
    handle.blocking = app->m_blocking.get();
    auto runtime = app->m_state.find(std::type_index(typeid(ManagedRuntime)));
    handle.runtime = runtime == app->m_state.end() ? nullptr : static_cast<ManagedRuntime*>(runtime->second.get());
    handle.file_scope = app->m_file_scope.get();
    test_hooks::apply_seams(handle.seams);
    App* raw = app.get();
    handle.emit = [raw](std::string_view event, const std::string& payload) { return raw->emit(event, payload); };

    app->m_services.app = &app->m_handle;
    app->m_services.authority = app->m_context.authority.get();
    app->m_services.main_window = [raw]() -> GtkWindow* { return raw->m_window ? GTK_WINDOW(raw->m_window) : nullptr; };
    app->m_services.post_to_window_thread = &App::post_to_window_thread;

    for (auto& plugin : app->m_plugins) {
        auto ready = plugin->setup(app->m_services);
        if (!ready) return fail(std::string("plugin ") + plugin->name() + ": " + ready.error());
    }
    return app;
}

App::~App() = default;

Plugin* App::plugin(std::string_view name) {
    for (auto& plugin : m_plugins)
        if (name == plugin->name()) return plugin.get();
    return nullptr;
}

void App::post_to_window_thread(std::function<void()> fn) {
    // Always through the queue unless we are the loop's own thread: a direct
    // call from a worker while the loop is not running (start-up, exit) would
    // touch GTK and WebKit off the window thread.
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        fn();
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(source, context);
    g_source_unref(source);
}

Status App::emit(std::string_view event, const std::string& payload_json) {
    std::string name(event);
    post_to_window_thread([this, name, payload_json] {
        if (m_view) dispatch_event_to_view(m_view, name, payload_json);
    });
    return {};
}

void App::deliver(RunEvent event) {
    for (auto& plugin : m_plugins) plugin->on_run_event(event);
    if (m_on_event) m_on_event(*this, event);
}

void App::run(RunEventHandler on_event) {
    g_app = this;
    m_on_event = std::move(on_event);
    g_idle_add(on_ready, this);
    gtk_main();
    // The loop ends once the last window has closed. What the page began to
    // save lands before anything stops.
    m_saves.finish(m_handle.seams.save_limit.value_or(SAVE_LIMIT));
    deliver(RunEvent::Exit);
    // Nothing of this instance may keep the next launch out from here on: a
    // save given up above may leave a thread that the kernel holds in fsync
    // for minutes, and the process's descriptors open with it until it
    // returns (see platform/single_instance.hpp).
    stop_hand_overs();
    platform::let_go_of_claim();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

void App::on_main_window_created(GtkWidget* window, WebKitWebView* view) {
    m_window = window;
    m_view = view;
}

void App::on_main_window_destroyed() {
    m_window = nullptr;
    m_view = nullptr;
    // Closing is never prevented: the exit request passes through unanswered.
    deliver(RunEvent::ExitRequested);
    gtk_main_quit();
}

void App::watch_hand_overs() {
    if (platform::held_listener() < 0) return;
    // Held, so that it can be stopped even after it removed itself.
    m_hand_over_watch = g_unix_fd_source_new(platform::held_listener(), G_IO_IN);
    g_source_set_callback(m_hand_over_watch, G_SOURCE_FUNC(on_hand_over), this, nullptr);
    g_source_attach(m_hand_over_watch, nullptr);
}

void App::stop_hand_overs() {
    if (m_hand_over_watch) {
        g_source_destroy(m_hand_over_watch);
        g_source_unref(m_hand_over_watch);
        m_hand_over_watch = nullptr;
    }
    platform::stop_listening();
}

void App::watch_close_signals(platform::File signals) {
    m_close_signals = std::move(signals);
    // Signals reach the pipe only once the window exists (see on_ready);
    // before, they end the process.
    g_unix_fd_add(m_close_signals.fd(), G_IO_IN, on_close_signal, this);
}

void App::present_main_window() {
    // A launch during start-up finds no window yet; the one being made is
    // shown anyway.
    if (m_window) gtk_window_present(GTK_WINDOW(m_window));
}

void App::files_dropped(const std::vector<std::string>& paths) {
    for (auto& plugin : m_plugins) plugin->on_drop(paths);
}

}  // namespace shell
