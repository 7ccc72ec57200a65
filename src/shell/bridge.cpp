#include "shell/bridge.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {
namespace {

// The relay runs in the isolated world of the app's top frame only. Page
// scripts cannot reach it, nor read the per-run key it carries.
// Calls the page makes in one task travel to the native side in one message
// (a batch), and the answers that are ready at once come back in its one
// reply; every message crossing the process boundary costs far more than the
// calls themselves. A call still running when the batch is answered gets a
// token instead; the relay then waits for all such tokens with one message,
// answered as soon as any of them is ready, and asks again for the rest. A
// call made alone travels alone, exactly as before.
constexpr const char* RELAY_TEMPLATE = R"JS((() => {
  if (window.top !== window || location.origin !== '%ORIGIN%') return;
  const KEY = '%KEY%';
  const handler = window.webkit.messageHandlers.%HANDLER%;
  const reply = (id, text) => window.dispatchEvent(new CustomEvent('vantor:reply', { detail: id + '|' + text }));
  const failure = (error) => 'e' + String(error && error.message !== undefined ? error.message : error);
  // The native side cuts the batch's arguments apart by their UTF-8 lengths.
  const utf8Length = (text) => {
    let n = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
      else n += 3;
    }
    return n;
  };
  // answers[i] is the answer of calls[i] ("o" + JSON or "e" + failure), or
  // the token of a call still running.
  const settle = (ids, answers) => {
    const waiting = [];
    ids.forEach((id, i) => {
      const a = answers[i];
      if (typeof a === 'number') waiting.push([id, a]);
      else reply(id, a);
    });
    if (waiting.length === 0) return;
    const request = JSON.stringify({ key: KEY, wait: waiting.map((w) => w[1]) });
    exchange(waiting.map((w) => w[0]), request);
  };
  const exchange = (ids, request) => handler.postMessage(request).then(
    (answer) => settle(ids, JSON.parse(answer)),
    (error) => { const text = failure(error); ids.forEach((id) => reply(id, text)); });
  let queue = [];
  const send = () => {
    const batch = queue;
    queue = [];
    if (batch.length === 1) {
      const c = batch[0];
      handler.postMessage(JSON.stringify({ key: KEY, cmd: c.cmd, bytes: c.bytes }) + '\n' + c.args).then(
        (answer) => reply(c.id, 'o' + answer), (error) => reply(c.id, failure(error)));
      return;
    }
    const header = JSON.stringify({ key: KEY, batch: batch.map((c) => [c.cmd, c.bytes, utf8Length(c.args)]) });
    exchange(batch.map((c) => c.id), header + '\n' + batch.map((c) => c.args).join(''));
  };
  window.addEventListener('vantor:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    let header;
    try { header = JSON.parse(cut < 0 ? detail : detail.slice(0, cut)); } catch { return; }
    if (!header || typeof header.cmd !== 'string' || !['number', 'string'].includes(typeof header.id)) return;
    const args = cut < 0 ? 'null' : detail.slice(cut + 1);
    queue.push({ id: header.id, cmd: header.cmd, bytes: header.bytes === true, args });
    if (queue.length === 1) queueMicrotask(send);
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

// The shell's own calls, which keep the page's work across an end of its
// process (see page_ends.hpp): the page hands over the answer it is
// streaming, and a page just loaded takes what the last one left. They are
// the window's, neither a plugin's nor the application's, and answer only
// the app's own page. False for any other command.
bool page_life_call(App& app, const BridgeCall& call, const CallOrigin& origin, const Responder& respond) {
    if (call.command != KEEP_SHOWN_ANSWER && call.command != DROP_SHOWN_ANSWER && call.command != TAKE_PAGE_END)
        return false;
    if (!origin.local) {
        respond(fail(fmt::format("Command {} not allowed by ACL", call.command)));
        return true;
    }
    if (call.command == TAKE_PAGE_END) {
        respond(app.page_ends().take());
        return true;
    }
    if (call.command == DROP_SHOWN_ANSWER) {
        app.page_ends().drop();
        respond(std::string("null"));
        return true;
    }
    if (call.bytes || !app.page_ends().hold(call.args_json)) {
        respond(fail("Risposta in corso non conservata: troppo grande"));
        return true;
    }
    respond(std::string("null"));
    return true;
}

void route_call(App& app, WebKitWebView* view, const BridgeCall& call, Responder respond) {
    CallOrigin origin{is_local_origin(view), view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""};
    if (page_life_call(app, call, origin, respond)) return;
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

// Batched calls that were still running when their batch was answered. Each
// has a token; its answer waits here for the relay's wait message, or that
// message (shared by several tokens) waits here for the first of its answers.
// Touched only on the window thread.
struct WaitMessage {
    std::shared_ptr<Reply> reply;
    std::vector<std::uint64_t> tokens;
};

struct Waiting {
    std::optional<Result<std::string>> answer;
    std::shared_ptr<WaitMessage> message;
};

std::unordered_map<std::uint64_t, Waiting> g_waiting;
std::uint64_t g_next_token = 1;

std::string framed(const Result<std::string>& result) { return result ? "o" + *result : "e" + result.error(); }

std::string dump_answers(const nlohmann::json& answers) {
    return answers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers a wait message with every answer now ready; the tokens still
// running go back as they came, for the relay to wait on again.
void answer_wait(const std::shared_ptr<WaitMessage>& message) {
    nlohmann::json answers = nlohmann::json::array();
    for (auto token : message->tokens) {
        auto found = g_waiting.find(token);
        if (found != g_waiting.end() && found->second.answer) {
            answers.push_back(framed(*found->second.answer));
            g_waiting.erase(found);
            continue;
        }
        if (found != g_waiting.end()) found->second.message.reset();
        answers.push_back(token);
    }
    message->reply->send(dump_answers(answers));
}

void settle_late(std::uint64_t token, Result<std::string> answer) {
    auto found = g_waiting.find(token);
    if (found == g_waiting.end()) return;
    found->second.answer = std::move(answer);
    if (auto message = found->second.message) answer_wait(message);
}

struct Batch {
    std::vector<std::optional<Result<std::string>>> answers;
    std::vector<std::uint64_t> tokens;
    bool routing = true;
};

void settle(const std::shared_ptr<Batch>& batch, std::size_t index, Result<std::string> answer) {
    if (batch->routing) {
        batch->answers[index] = std::move(answer);
        return;
    }
    settle_late(batch->tokens[index], std::move(answer));
}

bool check_key(App& app, const nlohmann::json& header) {
    auto key = header.find("key");
    if (key != header.end() && key->is_string() && key->get_ref<const std::string&>() == app.run_key()) return true;
    // Never name the expected key: the line could end up where the page can read it.
    std::fputs("Chiamata del bridge scartata: chiave di esecuzione non valida\n", stderr);
    std::fflush(stderr);
    return false;
}

// {key, batch: [[cmd, bytes, utf-8 length of the arguments], ...]}, then the
// arguments of every call one after the other.
void on_batch(App& app, const std::shared_ptr<Reply>& answer, const nlohmann::json& list, std::string_view body) {
    std::vector<BridgeCall> calls;
    std::size_t offset = 0;
    bool valid = list.is_array() && !list.empty();
    for (const auto& entry : valid ? list : nlohmann::json::array()) {
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() || !entry[1].is_boolean() ||
            !entry[2].is_number_unsigned() || entry[2].get<std::size_t>() > body.size() - offset) {
            valid = false;
            break;
        }
        auto length = entry[2].get<std::size_t>();
        calls.push_back(BridgeCall{entry[0].get<std::string>(), std::string(body.substr(offset, length)),
                                   entry[1].get<bool>()});
        offset += length;
    }
    if (!valid || offset != body.size()) return answer->send(fail("invalid bridge request"));

    auto batch = std::make_shared<Batch>();
    batch->answers.resize(calls.size());
    batch->tokens.resize(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Answers from workers arrive through the window thread's queue, so
        // none can land between the end of routing and the tokens below.
        route_call(app, app.main_view(), calls[i], [batch, i](Result<std::string> result) {
            App::post_to_window_thread(
                [batch, i, result = std::move(result)]() mutable { settle(batch, i, std::move(result)); });
        });
    }
    batch->routing = false;
    nlohmann::json answers = nlohmann::json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (batch->answers[i]) {
            answers.push_back(framed(*batch->answers[i]));
            continue;
        }
        batch->tokens[i] = g_next_token++;
        g_waiting.emplace(batch->tokens[i], Waiting{});
        answers.push_back(batch->tokens[i]);
    }
    answer->send(dump_answers(answers));
}

// {key, wait: [token, ...]}: answered as soon as any of the calls is done.
void on_wait(const std::shared_ptr<Reply>& answer, const nlohmann::json& list) {
    auto message = std::make_shared<WaitMessage>(WaitMessage{answer, {}});
    bool ready = false;
    for (const auto& token : list.is_array() ? list : nlohmann::json::array()) {
        auto found = token.is_number_unsigned() ? g_waiting.find(token.get<std::uint64_t>()) : g_waiting.end();
        if (found == g_waiting.end() || found->second.message) return answer->send(fail("invalid bridge request"));
        message->tokens.push_back(found->first);
        ready = ready || found->second.answer.has_value();
    }
    if (message->tokens.empty()) return answer->send(fail("invalid bridge request"));
    if (ready) return answer_wait(message);
    for (auto token : message->tokens) g_waiting[token].message = message;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    App& app = *bridge->app;
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));

    if (!jsc_value_is_string(value)) {
        answer->send(fail("invalid bridge request"));
        return TRUE;
    }
    // One JSON header line, a line break, then the arguments' JSON text, so
    // large arguments are never escaped twice.
    gsize length = 0;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    std::string_view message(text ? text : "", length);
    auto cut = message.find('\n');
    nlohmann::json header = nlohmann::json::parse(message.substr(0, cut), nullptr, false);
    std::string_view body = cut == std::string_view::npos ? std::string_view() : message.substr(cut + 1);
    bool handled = true;
    if (!header.is_object()) {
        answer->send(fail("invalid bridge request"));
    } else if (header.contains("batch") || header.contains("wait")) {
        if (!check_key(app, header)) handled = false;
        else if (header.contains("batch")) on_batch(app, answer, header["batch"], body);
        else on_wait(answer, header["wait"]);
    } else if (!header.contains("cmd") || !header["cmd"].is_string()) {
        answer->send(fail("invalid bridge request"));
    } else if (!check_key(app, header)) {
        handled = false;
    } else {
        BridgeCall call;
        auto bytes_flag = header.find("bytes");
        call.command = header["cmd"].get<std::string>();
        call.bytes = bytes_flag != header.end() && bytes_flag->is_boolean() && bytes_flag->get<bool>();
        call.args_json = cut == std::string_view::npos ? "null" : std::string(body);
        route_call(app, app.main_view(), call, Reply::responder(answer));
    }
    g_bytes_unref(bytes);
    return handled ? TRUE : FALSE;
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

void forget_waiting_calls() { g_waiting.clear(); }

void dispatch_event_to_view(WebKitWebView* view, std::string_view event, const std::string& payload_json,
                            GAsyncReadyCallback handled, gpointer data) {
    std::string script = fmt::format("globalThis.__vantorEvent && globalThis.__vantorEvent({}, {});",
                                     nlohmann::json(std::string(event)).dump(), nlohmann::json(payload_json).dump());
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), BRIDGE_WORLD, nullptr,
                                        nullptr, handled, data);
}

}  // namespace shell
