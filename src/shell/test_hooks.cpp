#include "shell/test_hooks.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/download_file.hpp"
#include "platform/file_ops.hpp"
#include "shell/page_marks.hpp"
#include "shell/plugins/dialog.hpp"

// The test variant lets WebKitWebDriver drive the real window: automation is
// allowed, the view says it is controlled by automation, and a new
// automation session is answered with the main view.
namespace shell::test_hooks {
namespace {

WebKitWebView* g_view = nullptr;

// Records the page's errors, console errors and policy violations from the
// very start of every load, so tests can ask for them afterwards. It also
// notes the page's font faces (family, first range, status) as they are when
// the body first gets content: the parser's task, and the microtasks after
// it, end before any layout of that content can run.
constexpr const char* PAGE_LOG_SCRIPT = R"JS((() => {
  const log = [];
  Object.defineProperty(window, '__vantorTestLog', { value: log });
  addEventListener('error', (e) => log.push('error: ' + e.message));
  addEventListener('unhandledrejection', (e) => log.push('rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => log.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
  const original = console.error;
  console.error = (...args) => { log.push('console: ' + args.map(String).join(' ')); original.apply(console, args); };
  const content = new MutationObserver(() => {
    if (!document.body?.firstElementChild) return;
    content.disconnect();
    const faces = [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.unicodeRange.split(',')[0].trim().toUpperCase(), f.status]);
    Object.defineProperty(window, '__vantorFacesAtFirstContent', { value: faces });
  });
  content.observe(document, { childList: true, subtree: true });
})();)JS";

// The start-up benchmark runs this variant without a driver (attaching one
// stalls the page's start) and reads the page's start-up marks from the file
// named by VANTOR_TEST_MARKS_FILE, written once the page is interactive.
void write_marks(const std::string& marks) { std::ofstream(std::getenv("VANTOR_TEST_MARKS_FILE")) << marks << '\n'; }

// A write that a slow device holds in the kernel. Such a write is not cut
// short by the end of the process, and until it returns the kernel keeps the
// process's descriptors open (the thread in the kernel shares them), the
// lock on the data folder among them. Here a task that shares the
// descriptor table and nothing else waits out the pause, and the write
// waits for it; the end of the process does not end it. It is named
// "vantor-held-io", so a test can tell the device to answer by ending it.
int held_pause(void* data) {
    ::prctl(PR_SET_NAME, "vantor-held-io");
    timespec left = *static_cast<const timespec*>(data);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    return 0;
}

void pause_in_kernel(std::chrono::milliseconds pause) {
    timespec span{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1'000'000};
    // The task runs on its own copy of the process's memory (no CLONE_VM),
    // so one stack serves every pause, however many run at once.
    alignas(16) static char stack[64 * 1024];
    pid_t task = ::clone(held_pause, stack + sizeof stack, CLONE_FILES | SIGCHLD, &span);
    if (task < 0) {
        std::this_thread::sleep_for(pause);
        return;
    }
    while (::waitpid(task, nullptr, 0) < 0 && errno == EINTR) {
    }
}

WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vantor-test");
    webkit_application_info_set_version(info, 0, 9, 9);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), nullptr);
}

}  // namespace

void prepare_environment() {}

// The test variant takes its test-only values from the environment that the
// real-window tests set; the product reads none of these.
void apply_seams(TestSeams& seams) {
    auto text = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    seams.catalog_url = text("VANTOR_TEST_CATALOG_URL");
    seams.catalog_sha256 = text("VANTOR_TEST_CATALOG_SHA256");
    seams.ca_file = text("VANTOR_TEST_CA_FILE");
    // The model server to run instead of the one beside the executable (the
    // tests' fake one); only an absolute path, so the working folder never decides.
    if (auto companion = text("VANTOR_TEST_COMPANION"); companion && companion->starts_with('/'))
        seams.companion = std::filesystem::path(*companion);
    // The pickers answer with the path written in this file (empty: cancelled),
    // read afresh at every open, so a test can pick several folders in one run.
    if (auto pick_file = text("VANTOR_TEST_PICK_FILE")) {
        plugins::set_dialog_override([file = *pick_file](plugins::DialogKind kind, const nlohmann::json&)
                                         -> std::optional<std::vector<std::string>> {
            if (kind == plugins::DialogKind::Message) return std::vector<std::string>{};
            std::ifstream in(file);
            std::stringstream content;
            content << in.rdbuf();
            std::string path = content.str();
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            if (path.empty()) return std::nullopt;
            return std::vector<std::string>{path};
        });
    }
    if (auto ms = text("VANTOR_TEST_READY_TIMEOUT_MS")) seams.ready_timeout = std::chrono::milliseconds(std::atol(ms->c_str()));
    if (auto ms = text("VANTOR_TEST_SAVE_LIMIT_MS")) seams.save_limit = std::chrono::milliseconds(std::atol(ms->c_str()));
    // A download folder on a slow device (a cheap USB stick): each write of a
    // save's temporary file, up to 1 MiB, is first held this long in the
    // kernel (see pause_in_kernel).
    if (auto ms = text("VANTOR_TEST_SAVE_WRITE_PAUSE_MS")) {
        std::chrono::milliseconds pause(std::atol(ms->c_str()));
        platform::set_fault_injector([pause](platform::FileOp op, const std::string& path) {
            if (op == platform::FileOp::Write && platform::is_temporary_name(path)) pause_in_kernel(pause);
            return 0;
        });
    }
}

bool context_should_fail() { return std::getenv("VANTOR_TEST_FAIL_CONTEXT") != nullptr; }

const char* application_name() { return "vantor-test"; }

void on_context(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
}

bool controlled_by_automation() { return true; }

void on_view(WebKitWebContext*, WebKitWebView* view, GtkWidget*) {
    g_view = view;
    WebKitUserScript* script = webkit_user_script_new(PAGE_LOG_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    if (std::getenv("VANTOR_TEST_MARKS_FILE")) page_marks::report_when_interactive(view, write_marks);
}

}  // namespace shell::test_hooks
