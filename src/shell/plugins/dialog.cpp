/*
 * Serves the page's open, save, message and retain_picked_folders commands. The handler checks the
 * arguments, then either asks the override or shows a GTK dialog and returns at once, leaving a
 * signal handler to answer later. Whatever that answer needs lives on the heap until then: a
 * PendingPick for a chooser, a PluginResponder for a message box. The override and the chooser
 * both end in finish_pick, so picks are granted and answered the same way on either path.
 */
#include "shell/plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <mutex>

#include "context/command_args.hpp"
#include "context/file_scope.hpp"

using namespace command_args;

namespace shell::plugins {

namespace {

// Guards g_override, which is read and replaced only under this lock.
std::mutex g_override_mutex;
DialogOverride g_override;

// Returns a copy so that the lock is free again before the override runs; an override that calls
// set_dialog_override would otherwise deadlock.
DialogOverride current_override() {
    std::lock_guard lock(g_override_mutex);
    return g_override;
}

// What one open or save call needs once the user has answered.
struct PendingPick {
    DialogKind kind;
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
    FileScope* scope = nullptr;
    PluginResponder respond;
};

// Grants the picks and answers the page.
void finish_pick(PendingPick& pick, std::optional<std::vector<std::string>> paths) {
    // A cancel and an empty list both answer null and grant nothing.
    if (!paths || paths->empty()) return pick.respond(std::string("null"));
    for (const auto& path : *paths) {
        if (!pick.scope) break;
        // Only a folder from open carries the recursive choice: open with directory and recursive
        // on "/data" calls allow_picked_folder("/data", true), while a save to "/data/a.txt" calls
        // allow_file.
        if (pick.kind == DialogKind::Open && pick.directory) pick.scope->allow_picked_folder(path, pick.recursive);
        else pick.scope->allow_file(path);
    }
    // With multiple, a single pick "/a" is still answered as the list ["/a"]; without it the
    // answer is the plain string "/a".
    if (pick.kind == DialogKind::Open && pick.multiple) return pick.respond(compact(nlohmann::json(*paths)));
    pick.respond(compact(nlohmann::json(paths->front())));
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the PendingPick that handle released to the signal, so it is freed on return
    // whatever the response was.
    std::unique_ptr<PendingPick> pick(static_cast<PendingPick*>(data));
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Only an accept creates the list; with any other response paths stays empty-handed and
        // finish_pick answers null.
        paths.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            paths->emplace_back(static_cast<char*>(item->data));
            // GTK gives the caller both the strings and the list: each string is freed once
            // copied, and g_slist_free then releases just the nodes.
            g_free(item->data);
        }
        g_slist_free(files);
    }
    // Drops the reference that handle got when it created the chooser, so it must come after the
    // filenames are read.
    g_object_unref(dialog);
    finish_pick(*pick, std::move(paths));
}

// An extension "pdf" becomes the pattern "*.pdf". Entries without a list of extensions are
// skipped, and extensions that are not strings are ignored.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& filters) {
    if (!filters.is_array()) return;
    for (const auto& entry : filters) {
        auto name = optional_string(entry, "name");
        const auto& extensions = member(entry, "extensions");
        if (!extensions.is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name ? name->c_str() : "");
        for (const auto& extension : extensions)
            if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// The message box answers once: when the user closes it, or when it goes
// away with the main window (the exit), whichever comes first.
void answer_message(gpointer data) {
    auto* respond = static_cast<PluginResponder*>(data);
    // The responder is cleared after its first use, so the second caller, whether signal or
    // cleanup, finds it empty and does nothing.
    if (*respond) (*respond)(std::string("true"));
    *respond = nullptr;
}

// Destroying the box later runs the cleanup attached in handle, which finds the responder already
// used and only deletes it.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    answer_message(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

constexpr const char* ALERT_SCRIPT = R"JS((() => {
  let calls = 0;
  window.alert = (message) => {
    const header = JSON.stringify({ id: 'dialog-alert-' + (++calls), cmd: 'plugin:dialog|message', bytes: false });
    const args = JSON.stringify({ message: String(message === undefined ? '' : message), kind: 'info' });
    window.dispatchEvent(new CustomEvent('vantor:call', { detail: header + '\n' + args }));
  };
})();)JS";

// The folders of retain_picked_folders, or the invalid-arguments text.
Result<std::vector<FileScope::PickedFolder>> wanted_folders(const nlohmann::json& args, std::string_view command) {
    const auto& folders = member(args, "folders");
    if (!folders.is_array()) return fail(invalid_args("folders", command, "expected a list of {path, recursive}"));
    // One malformed entry refuses the whole list: narrowing to a partial list would revoke folders
    // the page still names.
    std::vector<FileScope::PickedFolder> wanted;
    for (const auto& folder : folders) {
        const auto& path = member(folder, "path");
        const auto& recursive = member(folder, "recursive");
        if (!path.is_string() || !recursive.is_boolean())
            return fail(invalid_args("folders", command, "expected a list of {path, recursive}"));
        wanted.push_back({path.get<std::string>(), recursive.get<bool>()});
    }
    return wanted;
}

}  // namespace

// An empty function switches the override off, since handle tests it before calling.
void set_dialog_override(DialogOverride override_dialog) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(override_dialog);
}

Status DialogPlugin::setup(ShellServices& services) {
    m_services = &services;
    return {};
}

std::string DialogPlugin::page_script() const { return ALERT_SCRIPT; }

// Returns false only for an unknown command, before respond is touched; a call with bad arguments
// is answered with a failure and still returns true.
bool DialogPlugin::handle(const std::string& command, const nlohmann::json& args, const CallContext&,
                          PluginResponder respond) {
    GtkWindow* parent = m_services && m_services->main_window ? m_services->main_window() : nullptr;
    if (command == "message") {
        const auto& message = member(args, "message");
        if (!message.is_string()) {
            respond(fail(invalid_args("message", command, "expected a string")));
            return true;
        }
        // Comes after the argument check, so an invalid message is refused with an override too.
        // The override's return value is not used.
        if (auto answer = current_override()) {
            answer(DialogKind::Message, args);
            respond(std::string("true"));
            return true;
        }
        auto kind = optional_string(args, "kind").value_or("info");
        // An unknown kind is shown as info.
        GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        // The message goes in through "%s" so that a percent sign in it is not read as a format
        // directive.
        GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                                   GTK_BUTTONS_OK, "%s", message.get<std::string>().c_str());
        if (auto title = optional_string(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
        auto* pending = new PluginResponder(std::move(respond));
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
        // The dialog owns the responder and the response handler only borrows it. If the box is
        // destroyed with its parent, without a response, this cleanup still answers the page.
        g_object_set_data_full(G_OBJECT(dialog), "vantor-responder", pending, [](gpointer data) {
            answer_message(data);
            delete static_cast<PluginResponder*>(data);
        });
        gtk_widget_show(dialog);
        return true;
    }
    if (command == "retain_picked_folders") {
        auto wanted = wanted_folders(args, command);
        if (!wanted) {
            respond(fail(wanted.error()));
            return true;
        }
        if (m_services && m_services->app && m_services->app->file_scope)
            m_services->app->file_scope->retain_picked_folders(*wanted);
        // The page gets null even when there is no file scope to narrow.
        respond(std::string("null"));
        return true;
    }
    if (command != "open" && command != "save") return false;

    const auto& options = member(args, "options");
    auto pick = std::make_unique<PendingPick>();
    pick->kind = command == "open" ? DialogKind::Open : DialogKind::Save;
    // Save ignores directory and multiple, so it is answered with a single path.
    pick->directory = command == "open" && optional_bool(options, "directory");
    pick->multiple = command == "open" && optional_bool(options, "multiple");
    pick->recursive = optional_bool(options, "recursive");
    pick->scope = m_services && m_services->app ? m_services->app->file_scope : nullptr;
    // From here on the answer must go through pick, as respond has been moved away.
    pick->respond = std::move(respond);
    if (auto answer = current_override()) {
        finish_pick(*pick, answer(pick->kind, options));
        return true;
    }

    GtkFileChooserAction action = pick->kind == DialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : pick->directory               ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = optional_string(options, "title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title ? title->c_str() : nullptr, parent, action, pick->kind == DialogKind::Save ? "_Save" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, pick->multiple);
    if (pick->kind == DialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    // For a save to "/home/u/new.txt" that is not a folder, the chooser starts in "/home/u" with
    // the name "new.txt"; if "/home/u" does not exist, only the name is proposed. Open selects the
    // given file instead.
    if (auto start = optional_string(options, "defaultPath")) {
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(files, start->c_str());
        } else if (pick->kind == DialogKind::Save) {
            gchar* folder = g_path_get_dirname(start->c_str());
            gchar* base = g_path_get_basename(start->c_str());
            if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, folder);
            gtk_file_chooser_set_current_name(files, base);
            g_free(folder);
            g_free(base);
        } else {
            gtk_file_chooser_set_filename(files, start->c_str());
        }
    }
    add_filters(files, member(options, "filters"));
    // Ownership passes to on_chooser_response, so pick is null after this line.
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pick.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
}

}  // namespace shell::plugins
