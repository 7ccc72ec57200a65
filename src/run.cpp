#include "run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "context/app_context.hpp"
#include "lib.hpp"
#include "model_runtime.hpp"
#include "platform/close_signals.hpp"
#include "platform/folders.hpp"
#include "platform/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/test_hooks.hpp"
#if __has_include("shell/plugins/plugins.hpp")
#include "shell/plugins/plugins.hpp"
#define VANTOR_HAVE_PLUGINS 1
#endif

namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
// How long a second launch waits for the running instance to acknowledge it;
// that instance may itself still be starting on a busy machine.
constexpr std::chrono::milliseconds HAND_OVER_LIMIT{60'000};

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    platform::let_go_of_claim();
    _exit(101);
}

struct ContextJob {
    EmbeddedAssets assets;
    std::optional<AppContext> context;
    std::string error;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        if (shell::test_hooks::context_should_fail()) throw std::runtime_error("context construction refused by the test");
        job->context = build_context(job->assets);
    } catch (const std::exception& error) {
        job->error = error.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack; the main
// thread waits for it and nothing else runs meanwhile.
AppContext build_context_on_thread(EmbeddedAssets assets) {
    ContextJob job{assets, std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    if (!job.context) fail_start("the construction of the generated context failed: " + job.error);
    return std::move(*job.context);
}

// Two instances on one data folder would each keep their own copy of the
// history and the last to save would drop the other's conversations. So the
// first launch claims the local data folder before anything reads it; a
// later one hands over to it (which brings its window to the front) and ends
// here with status 0. A lock file and a socket in the folder do this with or
// without a session bus.
platform::PrimaryInstance claim_data_folder() {
    auto base = platform::user_data_dir();
    if (!base) fail_start("Impossibile avviare Vantor: " + base.error());
    auto claimed = platform::claim_or_hand_over(*base / platform::APP_IDENTIFIER, HAND_OVER_LIMIT);
    if (!claimed) fail_start("Impossibile avviare Vantor: " + claimed.error());
    if (!*claimed) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    return std::move(**claimed);
}

// The close signals are blocked before any thread or child exists, so that
// all of them inherit it (see platform/close_signals.hpp). Without this the
// signals keep their default action and end the app at once.
std::optional<platform::File> watch_close_signals() {
    auto watched = platform::watch_close_signals();
    if (watched) return std::move(*watched);
    std::fprintf(stderr, "vantor: segnali di chiusura non gestiti: %s\n", watched.error().text.c_str());
    return std::nullopt;
}

}  // namespace

[[noreturn]] void run() {
    std::optional<platform::File> close_signals = watch_close_signals();
    shell::test_hooks::prepare_environment();
    // Held until the process ends: its lock is the claim on the folder.
    platform::hold_claim(claim_data_folder());
    shell::AppBuilder builder;
    builder.manage(std::make_shared<ManagedRuntime>());
#ifdef VANTOR_HAVE_PLUGINS
    for (auto& plugin : make_plugins()) builder.plugin(std::move(plugin));
#endif
    builder.invoke_handler(dispatch_app_command);

    AppContext context = build_context_on_thread(embedded_assets());
    auto app = builder.build(std::move(context));
    if (!app) fail_start("error while building Vantor: " + app.error());
    (*app)->watch_hand_overs();
    if (close_signals) (*app)->watch_close_signals(std::move(*close_signals));
    (*app)->run([](shell::App& running, RunEvent event) { handle_run_event(running.handle(), event); });
}
