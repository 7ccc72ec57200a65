#include "model_runtime.hpp"

#include <sys/stat.h>

#include <deque>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/free_port.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* RUNTIME_HOST = "127.0.0.1";
constexpr const char* CONTEXT_SIZE = "4096";
constexpr const char* ALIAS_PREFIX = "pexa-orlume-";
constexpr long CONNECT_TIMEOUT_MS = 2000;
constexpr long REQUEST_TIMEOUT_MS = 5000;
// A model list larger than this is no valid model list.
constexpr std::size_t MODELS_BODY_CAP = 1 << 20;
// Events of a child that wait for its monitor.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;

// ---------------------------------------------------------------------------
// Text helpers of the output monitor

// UTF-8 with every maximal invalid sequence replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    while (at < bytes.size()) {
        unsigned char lead = byte(at);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++at;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t taken = 1;
        bool complete = length != 0;
        for (std::size_t i = 1; complete && i < length; ++i) {
            if (at + i >= bytes.size()) {
                complete = false;
                break;
            }
            unsigned char next = byte(at + i);
            unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            text.append(bytes.substr(at, length));
            at += length;
            continue;
        }
        text.append("\xEF\xBF\xBD");
        at += taken;
    }
    return text;
}

// The first `limit` code points of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (count == limit) return std::string(text.substr(0, at));
        ++count;
    }
    return std::string(text);
}

// ---------------------------------------------------------------------------
// State helpers

std::string snapshot_json(bool starting, const platform::ChildProcess* child) {
    ordered_json answer;
    answer["status"] = starting ? "starting" : child ? "process_started" : "stopped";
    answer["endpoint"] = RUNTIME_ENDPOINT;
    answer["pid"] = child ? ordered_json(child->pid()) : ordered_json(nullptr);
    return answer.dump();
}

// ---------------------------------------------------------------------------
// The runtime output monitor: one per started child. The facility's threads
// queue the child's events; the monitor works through them as a task on the
// task pool, scheduled only while events wait, so a quiet server holds no
// worker. Only one drain runs at a time, so the tail and the cause need no
// lock of their own.
class RuntimeMonitor : public std::enable_shared_from_this<RuntimeMonitor> {
public:
    explicit RuntimeMonitor(AppHandle& app) : m_app(app) {}

    // From the facility's threads; events wait until the monitor is started.
    void push(platform::ChildEvent event) {
        bool schedule = false;
        {
            std::lock_guard lock(m_queue_mutex);
            if (m_finished) return;
            // Only the last lines count, so a child that writes faster than
            // the monitor reads loses its oldest lines rather than growing
            // the queue; the end always comes last and is never dropped.
            if (m_events.size() >= MAX_QUEUED_EVENTS) m_events.pop_front();
            m_events.push_back(std::move(event));
            schedule = m_started && !m_scheduled;
            if (schedule) m_scheduled = true;
        }
        if (schedule) post_drain();
    }

    void start(std::uint32_t pid, std::weak_ptr<platform::ChildProcess> child) {
        bool schedule = false;
        {
            std::lock_guard lock(m_queue_mutex);
            m_pid = pid;
            m_child = std::move(child);
            m_started = true;
            schedule = !m_events.empty() && !m_scheduled && !m_finished;
            if (schedule) m_scheduled = true;
        }
        if (schedule) post_drain();
    }

private:
    void post_drain() {
        m_app.tasks->post([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        for (;;) {
            platform::ChildEvent event;
            {
                std::lock_guard lock(m_queue_mutex);
                if (m_events.empty() || m_finished) {
                    m_scheduled = false;
                    return;
                }
                event = std::move(m_events.front());
                m_events.pop_front();
            }
            if (!handle(std::move(event))) continue;
            {
                // Events after the end are never read.
                std::lock_guard lock(m_queue_mutex);
                m_finished = true;
                m_events.clear();
                m_scheduled = false;
            }
            record_end();
            return;
        }
    }

    // Answers true when the child has ended.
    bool handle(platform::ChildEvent event) {
        using Kind = platform::ChildEvent::Kind;
        switch (event.kind) {
        case Kind::Stdout:
        case Kind::Stderr: m_tail.add_output(event.data); return false;
        case Kind::Error: m_tail.add_error(event.data); return false;
        case Kind::Terminated: m_cause = termination_cause(event.code, event.signal); return true;
        case Kind::Closed: return true;
        }
        return false;
    }

    // Records the end only while the state still holds this very child: a
    // stop, or a stop and a new start, may have come first. The handle is
    // compared besides the process id, since a new child may have been given
    // the id of this one once it was reaped.
    void record_end() {
        std::string message = termination_message(m_cause, m_tail.lines());
        std::shared_ptr<platform::ChildProcess> dropped;
        {
            std::lock_guard lock(m_app.runtime->mutex);
            auto& state = *m_app.runtime;
            if (!state.child || state.child->pid() != m_pid || state.child != m_child.lock()) return;
            state.last_error = std::move(message);
            dropped = std::move(state.child);
            state.child.reset();
            state.alias.reset();
        }
        // The handle is released outside the lock.
    }

    AppHandle& m_app;
    std::mutex m_queue_mutex;
    std::deque<platform::ChildEvent> m_events;
    bool m_started = false;
    bool m_scheduled = false;
    bool m_finished = false;
    std::uint32_t m_pid = 0;
    std::weak_ptr<platform::ChildProcess> m_child;
    RuntimeOutputTail m_tail;
    std::string m_cause = "canale eventi chiuso";
};

// ---------------------------------------------------------------------------
// Start

struct Launched {
    std::shared_ptr<platform::ChildProcess> child;
    std::string alias;
    std::shared_ptr<RuntimeMonitor> monitor;
};

// Steps 2 to 10 of a start: everything between marking the start and
// recording the child. Nothing is spawned before the last step.
Result<Launched> launch_runtime(AppHandle& app) {
    const CatalogEntry entry = catalog_entry(app);
    auto model = model_file_path(app, entry);
    if (!model) return fail(model.error());

    struct stat facts {};
    if (::stat(model->c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return fail("Modello non installato");

    auto digest = run_blocking_job<std::string>(app, [file = *model] { return sha256_file(file); });
    if (!digest) return fail(digest.error());
    if (*digest != entry.expected_sha256) return fail("Modello GGUF non valido: checksum errato");

    // The path is always the app's own models folder, never text from the
    // page, and goes to the server as it is on disk: a data folder named on a
    // Latin-1 system holds bytes that are not UTF-8, which the server opens
    // as well as any other name.
    std::string model_text = model->string();

    if (platform::probe_loopback_port(RUNTIME_PORT) == platform::PortState::Busy)
        return fail(fmt::format("Porta {} già occupata", RUNTIME_PORT));

    std::string alias = ALIAS_PREFIX + new_uuid_v4();

    auto program = app.seams.companion ? Result<std::filesystem::path>(*app.seams.companion)
                                       : platform::companion_program("llama-server");
    if (!program) return fail(program.error());

    std::vector<std::string> args = {program->string(), "-m", model_text, "-c", CONTEXT_SIZE, "--host",
                                     RUNTIME_HOST, "--port", std::to_string(RUNTIME_PORT), "--alias", alias};
    auto monitor = std::make_shared<RuntimeMonitor>(app);
    auto child = platform::spawn_child(*program, args,
                                       [monitor](platform::ChildEvent event) { monitor->push(std::move(event)); });
    if (!child) return fail(fmt::format("Impossibile avviare llama-server: {}", child.error()));
    return Launched{std::move(*child), std::move(alias), std::move(monitor)};
}

// ---------------------------------------------------------------------------
// Readiness wait

struct HttpReply {
    long status = 0;
    std::string body;
    bool body_too_large = false;
};

struct Sink {
    std::string* body = nullptr;  // null: the body is dropped
    std::size_t cap = 0;
    bool overflow = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t bytes = size * count;
    if (!sink->body) return bytes;
    if (sink->body->size() + bytes > sink->cap) {
        sink->overflow = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

class HttpClient {
public:
    static Result<HttpClient> create() {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        CURL* handle = curl_easy_init();
        if (!handle) return fail("Impossibile creare il client HTTP");
        return HttpClient(handle);
    }
    HttpClient(HttpClient&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    HttpClient& operator=(HttpClient&&) = delete;
    ~HttpClient() {
        if (m_handle) curl_easy_cleanup(m_handle);
    }

    // GET of a loopback address with the wait's timeouts. `body_cap` 0 drops the body.
    Result<HttpReply> get(const std::string& url, std::size_t body_cap) {
        HttpReply reply;
        Sink sink{body_cap ? &reply.body : nullptr, body_cap};
        char error_text[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(m_handle);
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
        curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, error_text);
        CURLcode code = curl_easy_perform(m_handle);
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &reply.status);
        if (code == CURLE_WRITE_ERROR && sink.overflow) {
            reply.body_too_large = true;
            return reply;
        }
        if (code != CURLE_OK) return fail(error_text[0] ? std::string(error_text) : curl_easy_strerror(code));
        return reply;
    }

private:
    explicit HttpClient(CURL* handle) : m_handle(handle) {}
    CURL* m_handle;
};

// One round of the wait: the trimmed model id that the server reports once
// its model is loaded, or the text of why it is not there yet.
Result<std::string> poll_once(HttpClient& client, const std::string& health_url, const std::string& models_url) {
    auto health = client.get(health_url, 0);
    if (!health) return fail(fmt::format("Server non ancora raggiungibile: {}", health.error()));
    if (health->status < 200 || health->status > 299)
        return fail(fmt::format("Modello in caricamento: HTTP {}", http_status_text(health->status)));
    auto models = client.get(models_url, MODELS_BODY_CAP);
    if (!models) return fail(fmt::format("API modelli non disponibile: {}", models.error()));
    if (models->status < 200 || models->status > 299)
        return fail(fmt::format("API modelli: HTTP {}", http_status_text(models->status)));
    if (models->body_too_large) return fail("Nessun modello valido in /v1/models");
    auto id = model_id_from_models_body(models->body);
    if (!id) return fail("Nessun modello valido in /v1/models");
    return *id;
}

struct Held {
    std::uint32_t pid;
    std::string alias;
};

// The failure of a wait that finds no current child: what the monitor
// recorded, else `fallback`.
std::string ended_text(ManagedRuntime& state, const char* fallback) {
    std::lock_guard lock(state.mutex);
    return state.last_error.value_or(fallback);
}

}  // namespace

// ---------------------------------------------------------------------------

void RuntimeOutputTail::push(std::string line) {
    m_lines.push_back(std::move(line));
    while (m_lines.size() > LOG_TAIL_LINES) m_lines.erase(m_lines.begin());
}

void RuntimeOutputTail::add_output(std::string_view bytes) {
    std::string text = decode_lossy(bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.empty()) continue;
        push(first_chars(line, LOG_LINE_CHARS));
    }
}

void RuntimeOutputTail::add_error(std::string_view text) { push(first_chars(decode_lossy(text), LOG_LINE_CHARS)); }

std::string termination_cause(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    auto show = [](std::optional<std::int32_t> value) {
        return value ? fmt::format("Some({})", *value) : std::string("None");
    };
    return fmt::format("code={}, signal={}", show(code), show(signal));
}

std::string termination_message(std::string_view cause, const std::vector<std::string>& tail) {
    if (tail.empty()) return fmt::format("llama-server terminato: {}", cause);
    return fmt::format("llama-server terminato: {}. Log: {}", cause, fmt::join(tail, " | "));
}

std::optional<std::string> model_id_from_models_body(std::string_view body) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto data = value.find("data");
    if (data == value.end() || !data->is_array() || data->empty()) return std::nullopt;
    const auto& first = (*data)[0];
    if (!first.is_object()) return std::nullopt;
    auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return std::nullopt;
    auto trimmed = trim_unicode_space(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string http_status_text(long code) {
    const char* phrase = nullptr;
    switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
    }
    return fmt::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

std::string runtime_status_snapshot(ManagedRuntime& state) {
    std::lock_guard lock(state.mutex);
    return snapshot_json(state.is_starting, state.child.get());
}

bool is_current_runtime(ManagedRuntime& state, std::uint32_t pid, std::string_view alias) {
    std::lock_guard lock(state.mutex);
    return state.child && state.child->pid() == pid && state.alias && *state.alias == alias;
}

Result<std::string> start_managed_runtime(AppHandle& app) {
    ManagedRuntime& state = *app.runtime;
    {
        std::lock_guard lock(state.mutex);
        if (state.is_starting || state.child) return fail("Motore già avviato o in avvio");
        state.last_error.reset();
        state.is_starting = true;
    }
    auto end_start = [&state] {
        std::lock_guard lock(state.mutex);
        state.is_starting = false;
    };

    Result<Launched> launched = fail("");
    try {
        launched = launch_runtime(app);
    } catch (...) {
        // A start that throws must not leave the state "starting" for good:
        // every later start and stop would be refused.
        end_start();
        throw;
    }
    if (!launched) {
        end_start();
        return fail(launched.error());
    }

    std::uint32_t pid = launched->child->pid();
    {
        std::lock_guard lock(state.mutex);
        state.child = launched->child;
        state.alias = launched->alias;
        state.is_starting = false;
    }
    launched->monitor->start(pid, launched->child);
    return runtime_status_snapshot(state);
}

Result<std::string> wait_managed_runtime_ready(AppHandle& app) {
    auto client = HttpClient::create();
    if (!client) return fail(client.error());
    ManagedRuntime& state = *app.runtime;

    Held held;
    {
        std::lock_guard lock(state.mutex);
        if (!state.child) return fail(state.last_error.value_or("Il processo llama-server non è in esecuzione"));
        if (!state.alias) return fail("Identificativo del processo non disponibile");
        held = Held{state.child->pid(), *state.alias};
    }

    const std::chrono::milliseconds limit = app.seams.ready_timeout.value_or(READY_TIMEOUT);
    const auto started = std::chrono::steady_clock::now();
    const std::string health_url = fmt::format("{}/health", RUNTIME_ENDPOINT);
    const std::string models_url = fmt::format("{}/v1/models", RUNTIME_ENDPOINT);
    std::string last_failure;

    for (;;) {
        // (a) A stop, or the child's end, has emptied or replaced the child.
        if (!is_current_runtime(state, held.pid, held.alias))
            return fail(ended_text(state, "Il processo gestito è terminato o cambiato"));

        auto round = poll_once(*client, health_url, models_url);
        if (!round) {
            last_failure = std::move(round.error());
        } else {
            // (e) Another server answers on the port: waiting longer cannot help.
            if (*round != held.alias) return fail("Il server HTTP non corrisponde al runtime gestito");
            // (f) The child may have changed while the requests ran.
            if (!is_current_runtime(state, held.pid, held.alias)) return fail("Runtime cambiato durante la verifica");
            ordered_json answer;
            answer["status"] = "ready";
            answer["endpoint"] = RUNTIME_ENDPOINT;
            answer["modelId"] = *round;
            return answer.dump();
        }
        // The deadline is tested only after a round, so a round begun in
        // time always finishes.
        if (std::chrono::steady_clock::now() - started >= limit)
            return fail(fmt::format("Timeout caricamento modello: {}", last_failure));
        std::this_thread::sleep_for(READY_POLL_INTERVAL);
    }
}

Result<std::string> stop_managed_runtime(AppHandle& app) {
    auto stopped = stop_runtime_process(app);
    if (!stopped) return fail(stopped.error());
    return runtime_status_snapshot(*app.runtime);
}

std::string get_managed_runtime_status(AppHandle& app) { return runtime_status_snapshot(*app.runtime); }

Status stop_runtime_process(AppHandle& app) {
    ManagedRuntime& state = *app.runtime;
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard lock(state.mutex);
        if (state.is_starting) return fail("Avvio del motore ancora in corso");
        state.alias.reset();
        state.last_error.reset();
        child = std::move(state.child);
        state.child.reset();
    }
    if (!child) return {};
    return child->kill();
}
