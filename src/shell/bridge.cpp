#include "shell/bridge.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {
namespace {

// The relay runs in the isolated world of the app's top frame only. Page
// scripts cannot reach it, nor read the per-run key it carries.
constexpr const char* RELAY_TEMPLATE = R"JS((() => {
  if (window.top !== window || location.origin !== '%ORIGIN%') return;
  const KEY = '%KEY%';
  const handler = window.webkit.messageHandlers.%HANDLER%;
  const reply = (id, text) => window.dispatchEvent(new CustomEvent('vantor:reply', { detail: id + '|' + text }));
  window.addEventListener('vantor:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    let header;
    try { header = JSON.parse(cut < 0 ? detail : detail.slice(0, cut)); } catch { return; }
    if (!header || typeof header.cmd !== 'string' || !['number', 'string'].includes(typeof header.id)) return;
    const args = cut < 0 ? 'null' : detail.slice(cut + 1);
    const request = JSON.stringify({ key: KEY, cmd: header.cmd, bytes: header.bytes === true }) + '\n' + args;
    handler.postMessage(request).then(
      (answer) => reply(header.id, 'o' + answer),
      (error) => reply(header.id, 'e' + String(error && error.message !== undefined ? error.message : error)));
  });
  globalThis.__vantorEvent = (name, payload) =>
    window.dispatchEvent(new CustomEvent('vantor:event', { detail: name + '\n' + payload }));
})();)JS";

std::string relay_script(const std::string& key) {
    std::string script = RELAY_TEMPLATE;
    auto replace = [&](const std::string& marker, const std::string& value) {
        for (std::size_t at = script.find(marker); at != std::string::npos; at = script.find(marker, at + value.size()))
            script.replace(at, marker.size(), value);
    };
    replace("%ORIGIN%", APP_ORIGIN);
    replace("%KEY%", key);
    replace("%HANDLER%", BRIDGE_HANDLER);
    return script;
}

// Answers a call once, from any thread, on the window thread.
class Reply {
public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~Reply() {
        // The last reference may be dropped by a worker after its answer was
        // posted: the release itself belongs to the window thread.
        auto* reply = m_reply;
        auto* context = m_context;
        App::post_to_window_thread([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    static Responder responder(std::shared_ptr<Reply> reply) {
        return [reply](Result<std::string> result) {
            // Synchronous commands answer inside the call; the others later,
            // from a worker, through the window thread.
            if (g_main_context_is_owner(g_main_context_default())) return reply->send(result);
            App::post_to_window_thread([reply, result = std::move(result)] { reply->send(result); });
        };
    }

    void send(const Result<std::string>& result) {
        if (result) {
            GBytes* bytes = g_bytes_new_static(result->data(), result->size());
            JSCValue* value = jsc_value_new_string_from_bytes(m_context, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(m_reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(m_reply, result.error().c_str());
        }
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

bool is_local_origin(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return false;
    std::string text(uri);
    return text == APP_ORIGIN || text.starts_with(std::string(APP_ORIGIN) + "/");
}

// Arguments nested deeper than any command needs are refused before they are
// parsed: copying or walking such a tree recursively would exhaust the stack.
constexpr int MAX_ARGUMENT_DEPTH = 128;

bool nested_too_deep(std::string_view json) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if ((c == '[' || c == '{') && ++depth > MAX_ARGUMENT_DEPTH) return true;
        else if (c == ']' || c == '}') --depth;
    }
    return false;
}

// Arguments that are not JSON, or nested too deep, count as no arguments:
// every command then refuses them with its own missing-argument text.
nlohmann::json parse_arguments(const std::string& text) {
    if (nested_too_deep(text)) return nlohmann::json();
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

struct Route {
    std::string plugin;
    std::string command;
};

// "plugin:<name>|<command>[|…]" names a plugin command; anything else an application command.
std::optional<Route> split_plugin_key(const std::string& key) {
    if (key.size() <= 6 || !key.starts_with("plugin:")) return std::nullopt;
    std::string rest = key.substr(7);
    auto bar = rest.find('|');
    if (bar == std::string::npos) return Route{rest, ""};
    std::string command = rest.substr(bar + 1);
    auto second = command.find('|');
    if (second != std::string::npos) command.resize(second);
    return Route{rest.substr(0, bar), command};
}

void route_call(App& app, WebKitWebView* view, const BridgeCall& call, Responder respond) {
    CallOrigin origin{is_local_origin(view), view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""};
    auto route = split_plugin_key(call.command);
    auto grants = app.context().authority->resolve_grants(call.command, "main", "main", origin);

    if (!route) {
        // Application commands need no grant from the app's own origin, and
        // are refused from any other.
        bool allowed = (origin.local && !app.context().authority->has_app_rules()) || grants;
        if (!allowed) return respond(fail(fmt::format("Command {} not allowed by ACL", call.command)));
        CallArgs args;
        args.bytes_payload = call.bytes;
        if (!call.bytes) args.value = parse_arguments(call.args_json);
        if (!app.command_handler()(app.handle(), call.command, std::move(args), respond))
            respond(fail(fmt::format("Command {} not found", call.command)));
        return;
    }
    if (!grants) return respond(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    Plugin* plugin = app.plugin(route->plugin);
    if (!plugin) return respond(fail(fmt::format("plugin {} not found", route->plugin)));
    nlohmann::json args = call.bytes ? nlohmann::json() : parse_arguments(call.args_json);
    CallContext context{"main", std::move(*grants)};
    if (!plugin->handle(route->command, args, context, respond))
        respond(fail(fmt::format("Command {} not found", route->command)));
}

struct BridgeData {
    App* app;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    App& app = *bridge->app;
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
    Responder respond = Reply::responder(answer);

    if (!jsc_value_is_string(value)) {
        answer->send(fail("invalid bridge request"));
        return TRUE;
    }
    // One JSON header line ({key, cmd, bytes}), a line break, then the
    // arguments' JSON text, so large arguments are never escaped twice.
    gsize length = 0;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    std::string_view message(text ? text : "", length);
    auto cut = message.find('\n');
    nlohmann::json header = nlohmann::json::parse(message.substr(0, cut), nullptr, false);
    BridgeCall call;
    bool valid = header.is_object() && header.contains("cmd") && header["cmd"].is_string();
    if (valid) {
        auto key = header.find("key");
        auto bytes_flag = header.find("bytes");
        call.key = key != header.end() && key->is_string() ? key->get<std::string>() : "";
        call.command = header["cmd"].get<std::string>();
        call.bytes = bytes_flag != header.end() && bytes_flag->is_boolean() && bytes_flag->get<bool>();
        call.args_json = cut == std::string_view::npos ? "null" : std::string(message.substr(cut + 1));
    }
    g_bytes_unref(bytes);
    if (!valid) {
        answer->send(fail("invalid bridge request"));
        return TRUE;
    }
    if (call.key != app.run_key()) {
        // Never name the expected key: the line could end up where the page can read it.
        std::fputs("Chiamata del bridge scartata: chiave di esecuzione non valida\n", stderr);
        std::fflush(stderr);
        return FALSE;
    }
    route_call(app, app.main_view(), call, std::move(respond));
    return TRUE;
}

}  // namespace

void install_bridge(App& app, WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_HANDLER, BRIDGE_WORLD);
    std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), new BridgeData{&app},
                          [](gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); },
                          GConnectFlags(0));

    std::string relay = relay_script(app.run_key());
    const char* allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD,
                                                                allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void dispatch_event_to_view(WebKitWebView* view, std::string_view event, const std::string& payload_json) {
    std::string script = fmt::format("globalThis.__vantorEvent && globalThis.__vantorEvent({}, {});",
                                     nlohmann::json(std::string(event)).dump(), nlohmann::json(payload_json).dump());
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), BRIDGE_WORLD, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace shell
