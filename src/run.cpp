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
#include "shell/app.hpp"
#include "shell/test_hooks.hpp"
#if __has_include("shell/plugins/plugins.hpp")
#include "shell/plugins/plugins.hpp"
#define VANTOR_HAVE_PLUGINS 1
#endif

namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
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

}  // namespace

[[noreturn]] void run() {
    shell::test_hooks::prepare_environment();
    shell::AppBuilder builder;
    builder.manage(std::make_shared<ManagedRuntime>());
#ifdef VANTOR_HAVE_PLUGINS
    for (auto& plugin : make_plugins()) builder.plugin(std::move(plugin));
#endif
    builder.invoke_handler(dispatch_app_command);

    AppContext context = build_context_on_thread(embedded_assets());
    auto app = builder.build(std::move(context));
    if (!app) fail_start("error while building Vantor: " + app.error());
    (*app)->run([](shell::App& running, RunEvent event) { handle_run_event(running.handle(), event); });
}
