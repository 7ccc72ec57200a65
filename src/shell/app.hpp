#pragma once
// Our desktop shell over GTK and WebKitGTK.
//
// Lifecycle: built (plugins set up, context held) -> running (the GTK main
// loop on the main thread, which from then on is the window thread; the
// window "main" is created at the ready event) -> closing (the close button,
// the page or SIGTERM, SIGINT or SIGHUP asked for it: the page is told, then
// the window goes; launches no longer hand over to this instance) -> exiting
// (the loop has ended: the saves the page began land first, see
// saves_under_way.hpp, then every plugin sees the exit event, then the
// application's hook) -> ended (the claim on the data folder is let go of,
// see platform/single_instance.hpp, then _exit(0), so no static destructor
// races a worker thread). A close signal before the window exists, or a
// second one while closing, ends the process at once (see
// platform/close_signals.hpp).
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app_handle.hpp"
#include "context/app_context.hpp"
#include "context/file_scope.hpp"
#include "lib.hpp"
#include "platform/file_ops.hpp"
#include "shell/page_ends.hpp"
#include "shell/plugin.hpp"
#include "shell/saves_under_way.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GSource GSource;

namespace shell {

using CommandHandler = std::function<bool(AppHandle&, std::string_view, CallArgs, Responder)>;
class App;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class AppBuilder {
public:
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        m_state[std::type_index(typeid(T))] = std::move(state);
        return *this;
    }
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin) {
        m_plugins.push_back(std::move(plugin));
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler) {
        m_handler = std::move(handler);
        return *this;
    }
    // Creates the event loop's resources on this thread and sets up every plugin.
    Result<std::unique_ptr<App>> build(AppContext context);

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandHandler m_handler;
};

class App {
public:
    ~App();
    template <class T>
    T& state() {
        return *static_cast<T*>(m_state.at(std::type_index(typeid(T))).get());
    }
    AppHandle& handle() { return m_handle; }
    const AppContext& context() const { return m_context; }
    ShellServices& services() { return m_services; }
    std::vector<std::unique_ptr<Plugin>>& plugins() { return m_plugins; }
    Plugin* plugin(std::string_view name);
    CommandHandler& command_handler() { return m_handler; }

    // Enters the event loop; never returns.
    [[noreturn]] void run(RunEventHandler on_event);

    // Runs fn on the window thread (at once when called there).
    static void post_to_window_thread(std::function<void()> fn);
    // Broadcasts an event to every window's page.
    Status emit(std::string_view event, const std::string& payload_json);

    // Called by the window code.
    void on_main_window_created(GtkWidget* window, WebKitWebView* view);
    void on_main_window_destroyed();
    void files_dropped(const std::vector<std::string>& paths);
    const std::string& run_key() const { return m_run_key; }
    GtkWidget* main_window() const { return m_window; }
    WebKitWebView* main_view() const { return m_view; }
    SavesUnderWay& saves() { return m_saves; }
    PageEnds& page_ends() { return m_page_ends; }

    // Lets every plugin, then the application's hook, see a run event.
    void deliver(RunEvent event);

    // Serves the launches that hand over to this instance on the listener
    // the process holds (see platform/single_instance.hpp) from the event
    // loop: each one brings the window to the front.
    void watch_hand_overs();
    void present_main_window();
    // Once the app is closing a launch must not hand over to it: it would
    // end, and no window would come. It waits for the lock instead, which
    // this process lets go when it ends.
    void stop_hand_overs();

    // SIGTERM, SIGINT and SIGHUP close the app as its close button does
    // (`signals` is the read end of platform::watch_close_signals).
    void watch_close_signals(platform::File signals);
    const platform::File& close_signals() const { return m_close_signals; }

private:
    friend class AppBuilder;
    App() = default;

    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandHandler m_handler;
    AppContext m_context;
    std::unique_ptr<ThreadPool> m_tasks;
    std::unique_ptr<ThreadPool> m_blocking;
    std::unique_ptr<FileScope> m_file_scope;
    AppHandle m_handle;
    ShellServices m_services;
    RunEventHandler m_on_event;
    std::string m_run_key;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    GSource* m_hand_over_watch = nullptr;
    platform::File m_close_signals;
    SavesUnderWay m_saves;
    PageEnds m_page_ends;
};

}  // namespace shell
