// A stand-in for llama-server in tests: it accepts llama-server's command
// line and answers the HTTP API that the program and the page rely on
// (/health, /v1/models, /v1/chat/completions with server-sent events).
//
// Usage: llama-server [-m MODEL] [-c N] [--host 127.0.0.1] [--port N]
//                     [--alias ALIAS] [--fake-mode-file FILE]
//
// It only ever listens on 127.0.0.1, whatever --host says. Like the real
// server it listens with SO_REUSEADDR, so the connections it closes stay in
// TIME_WAIT on its port after it stops, and neither server's leftovers keep
// the other from binding the port. It ends by itself after an
// hour so that a test that loses it leaves nothing running for long.
//
// The mode file (first found of: --fake-mode-file, "<MODEL>.mode",
// "llama-server.mode" beside this executable) holds lines "key value":
//   mode      normal | exit-at-once | chatty-exit | never-ready | foreign-id |
//             blank-id | padded-id | huge-models | slow-stream | error-mid-stream |
//             error-line-mid-stream (the real server's "error:" line instead
//             of a "data:" event) | cut-after-text (the body ends after some
//             text, without "[DONE]") | endless (the reply over and over,
//             never ending, as fast as the client reads) | huge-word (256 KiB
//             without a blank, as fast as the client reads) | huge-paragraphs
//             (2 MiB of paragraphs of the reply, written at once) |
//             length-cut (the reply ends with finish_reason "length", as the
//             real server ends an answer at the request's max_tokens)
//   load-ms   how long /health answers 503 before 200 (default 300)
//   token-ms  pause between streamed pieces (default 0; 300 in slow-stream)
//   piece-bytes  streamed pieces of this many bytes (default: a word or 8
//             bytes, as tokens come), never cut inside a UTF-8 sequence
//   end-pause-ms  pause after the last piece of the reply, before the stream
//             ends (default 0)
//   reply     the answer text streamed by /v1/chat/completions ("\n" = line
//             break, "\r" = carriage return); with several reply lines, the
//             streamed answers take them in turn, the last one repeated
//   record    a file to which every chat request body is appended, one a line
//   requests  a file to which "METHOD PATH" of every request is appended as it
//             arrives, so a test can tell that a client has begun asking
//   loaded-when  a file: /health answers 503 until it exists (then load-ms
//             counts no more), so a test sees the loading state for as long
//             as it needs, however slow the machine
//   hold-after-first  a file: a streamed answer stops after its first piece
//             until the file exists (or the client leaves), so a test sees
//             the answer part way through for as long as it needs
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Config {
    std::string model;
    std::string alias;
    int port = 8080;
    std::string mode = "normal";
    long load_ms = 300;
    long token_ms = -1;
    std::size_t piece_bytes = 0;
    long end_pause_ms = 0;
    std::string reply = "Ciao! Questa è una risposta di prova del server locale.";
    std::vector<std::string> replies;
    std::string record;
    std::string requests;
    std::string loaded_when;
    std::string hold_after_first;
    Clock::time_point started = Clock::now();
};

Config g_config;

constexpr std::size_t MAX_HEADER_BYTES = 65536;
constexpr std::size_t MAX_BODY_BYTES = 8 << 20;

std::string model_id() {
    if (!g_config.alias.empty()) return g_config.alias;
    if (!g_config.model.empty()) return std::filesystem::path(g_config.model).filename().string();
    return "fake-model";
}

bool loaded() {
    if (g_config.mode == "never-ready") return false;
    if (!g_config.loaded_when.empty()) return std::filesystem::exists(g_config.loaded_when);
    return Clock::now() - g_config.started >= std::chrono::milliseconds(g_config.load_ms);
}

void read_mode_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string value;
        std::getline(words >> std::ws, value);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        if (key == "mode") g_config.mode = value;
        if (key == "load-ms") g_config.load_ms = std::stol(value);
        if (key == "token-ms") g_config.token_ms = std::stol(value);
        if (key == "piece-bytes") g_config.piece_bytes = std::stoul(value);
        if (key == "end-pause-ms") g_config.end_pause_ms = std::stol(value);
        if (key == "record") g_config.record = value;
        if (key == "requests") g_config.requests = value;
        if (key == "loaded-when") g_config.loaded_when = value;
        if (key == "hold-after-first") g_config.hold_after_first = value;
        if (key == "reply") {
            // "\n" in the file stands for a line break and "\r" for a carriage
            // return, so a reply can hold Markdown blocks and CR LF line ends.
            std::string reply;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == 'n' || value[i + 1] == 'r')) {
                    reply.push_back(value[i + 1] == 'n' ? '\n' : '\r');
                    ++i;
                } else {
                    reply.push_back(value[i]);
                }
            }
            if (g_config.replies.empty()) g_config.reply = reply;
            g_config.replies.push_back(std::move(reply));
        }
    }
}

std::filesystem::path own_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(".") : exe.parent_path();
}

// --- HTTP ---------------------------------------------------------------

// Requests are served on their own threads; one writer at a time keeps the
// recorded lines whole.
std::mutex g_record_mutex;

void record_request(const json& body) {
    if (g_config.record.empty()) return;
    std::lock_guard lock(g_record_mutex);
    std::ofstream out(g_config.record, std::ios::app);
    out << body.dump() << '\n';
}

void log_request(const std::string& method, const std::string& path) {
    if (g_config.requests.empty()) return;
    std::lock_guard lock(g_record_mutex);
    std::ofstream out(g_config.requests, std::ios::app);
    out << method << ' ' << path << '\n';
}

// Waits until `file` exists; false when the client left first (or after the
// same hour that ends the server).
bool hold_until(int fd, const std::string& file) {
    for (int round = 0; round < 3600 * 50; ++round) {
        if (std::filesystem::exists(file)) return true;
        char byte;
        ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

void send_json(int fd, int status, const json& body) {
    std::string text = body.dump();
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, head + text);
}

json error_body(int code, const std::string& message, const std::string& type) {
    return json{{"error", json{{"code", code}, {"message", message}, {"type", type}}}};
}

struct Request {
    std::string method;
    std::string path;
    std::string body;
};

bool read_request(int fd, Request& request) {
    std::string data;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEADER_BYTES) return false;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    std::size_t length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") length = std::stoul(line.substr(colon + 1));
    }
    if (length > MAX_BODY_BYTES) return false;
    request.body = data.substr(header_end + 4);
    while (request.body.size() < length) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    request.body.resize(length);
    if (auto query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
    return true;
}

json models_answer() {
    std::string id = model_id();
    if (g_config.mode == "foreign-id") id = "un-altro-modello";
    if (g_config.mode == "blank-id") id = "   ";
    if (g_config.mode == "padded-id") id = "  " + id + " \t";
    json meta = nullptr;
    if (loaded())
        meta = json{{"vocab_type", 2},          {"n_vocab", 151936}, {"n_ctx_train", 262144},
                    {"n_embd", 2560},           {"n_params", 4022468096LL}, {"size", 2497280256LL}};
    json model{{"id", id}, {"object", "model"}, {"created", 1735689600}, {"owned_by", "llamacpp"}, {"meta", meta}};
    if (g_config.mode == "huge-models") model["padding"] = std::string(1100000, 'x');
    return json{{"object", "list"}, {"data", json::array({model})}};
}

json chunk(const json& delta, const json& finish) {
    return json{{"choices", json::array({json{{"finish_reason", finish}, {"index", 0}, {"delta", delta}}})},
                {"created", 1735689600},
                {"id", "chatcmpl-fake"},
                {"model", model_id()},
                {"system_fingerprint", "fake"},
                {"object", "chat.completion.chunk"}};
}

// The reply cut into pieces of a few characters (or of `bytes` bytes), never
// inside a UTF-8 sequence.
std::vector<std::string> pieces_of(const std::string& text, std::size_t bytes = 0) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        current.push_back(text[i]);
        bool boundary = i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80;
        bool full = bytes > 0 ? current.size() >= bytes : text[i] == ' ' || current.size() >= 8;
        if (boundary && full) {
            pieces.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// The answers of the hostile modes: more text than any answer should hold,
// sent as fast as the client takes it, without "[DONE]" for the endless one.
void stream_hostile(int fd) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    auto event = [](const std::string& content) {
        return "data: " + chunk(json{{"content", content}}, nullptr).dump() + "\n\n";
    };
    if (g_config.mode == "endless") {
        std::string round;
        for (const auto& piece : pieces_of(g_config.reply + "\n\n")) round += event(piece);
        while (send_all(fd, round)) {
        }
        return;
    }
    std::string body;
    if (g_config.mode == "huge-word") {
        std::string word = event("abcdefgh");
        for (std::size_t sent = 0; sent < 256 * 1024; sent += 8) body += word;
    } else {
        std::string paragraphs;
        while (paragraphs.size() < 2 * 1024 * 1024) paragraphs += g_config.reply + "\n\n";
        for (std::size_t at = 0; at < paragraphs.size(); at += 4096) body += event(paragraphs.substr(at, 4096));
    }
    if (!send_all(fd, body)) return;
    send_all(fd, event("") + "data: [DONE]\n\n");
}

// The reply of the next streamed answer: the reply lines in turn, the last
// one repeated.
std::string next_reply() {
    static std::atomic<std::size_t> answered{0};
    if (g_config.replies.empty()) return g_config.reply;
    std::size_t turn = answered++;
    return g_config.replies[std::min(turn, g_config.replies.size() - 1)];
}

void stream_chat(int fd, bool stream) {
    auto pieces = pieces_of(stream ? next_reply() : g_config.reply, g_config.piece_bytes);
    long token_ms = g_config.token_ms >= 0 ? g_config.token_ms : (g_config.mode == "slow-stream" ? 300 : 0);
    auto n = static_cast<long>(pieces.size());
    json timings{{"prompt_n", 12},         {"prompt_ms", 30.0},          {"predicted_n", n},
                 {"predicted_ms", 25.0 * static_cast<double>(n)}, {"predicted_per_second", 40.0}};
    json usage{{"completion_tokens", n}, {"prompt_tokens", 12}, {"total_tokens", 12 + n}};
    if (!stream) {
        json answer{{"choices", json::array({json{{"finish_reason", "stop"},
                                                  {"index", 0},
                                                  {"message", json{{"role", "assistant"}, {"content", g_config.reply}}}}})},
                    {"created", 1735689600},
                    {"model", model_id()},
                    {"object", "chat.completion"},
                    {"usage", usage},
                    {"timings", timings}};
        send_json(fd, 200, answer);
        return;
    }
    if (g_config.mode == "endless" || g_config.mode == "huge-word" || g_config.mode == "huge-paragraphs") {
        stream_hostile(fd);
        return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    auto event = [&](const json& data) { return send_all(fd, "data: " + data.dump() + "\n\n"); };
    if (!event(chunk(json{{"role", "assistant"}, {"content", nullptr}}, nullptr))) return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (token_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(token_ms));
        if (g_config.mode == "error-line-mid-stream" && i == pieces.size() / 2) {
            send_all(fd, "error: " + json{{"code", 500}, {"message", "errore simulato durante la generazione"},
                                          {"type", "server_error"}}.dump() + "\n\n");
            return;
        }
        if (g_config.mode == "cut-after-text" && i == pieces.size() / 2) return;
        if (g_config.mode == "error-mid-stream" && i == pieces.size() / 2) {
            event(json{{"error", json{{"code", 500}, {"message", "errore simulato durante la generazione"},
                                      {"type", "server_error"}}}});
            return;
        }
        if (!event(chunk(json{{"content", pieces[i]}}, nullptr))) return;
        if (i == 0 && !g_config.hold_after_first.empty() && !hold_until(fd, g_config.hold_after_first)) return;
    }
    if (g_config.end_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_config.end_pause_ms));
    json last = chunk(json::object(), g_config.mode == "length-cut" ? "length" : "stop");
    last["timings"] = timings;
    if (!event(last)) return;
    json totals{{"choices", json::array()},     {"created", 1735689600}, {"id", "chatcmpl-fake"},
                {"model", model_id()},         {"object", "chat.completion.chunk"},
                {"usage", usage},              {"timings", timings}};
    if (!event(totals)) return;
    send_all(fd, "data: [DONE]\n\n");
}

void serve(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Request request;
    if (!read_request(fd, request)) {
        ::close(fd);
        return;
    }
    log_request(request.method, request.path);
    if (request.path == "/health") {
        if (loaded())
            send_json(fd, 200, json{{"status", "ok"}});
        else
            send_json(fd, 503, error_body(503, "Loading model", "unavailable_error"));
    } else if (request.path == "/v1/models" || request.path == "/models") {
        send_json(fd, 200, models_answer());
    } else if (request.path == "/v1/chat/completions" || request.path == "/chat/completions") {
        if (request.method != "POST") {
            send_json(fd, 405, error_body(405, "Method Not Allowed", "invalid_request_error"));
        } else if (!loaded()) {
            send_json(fd, 503, error_body(503, "Loading model", "unavailable_error"));
        } else {
            auto body = json::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.is_object() || !body.contains("messages") ||
                !body["messages"].is_array()) {
                send_json(fd, 400, error_body(400, "Richiesta non valida: 'messages' mancante", "invalid_request_error"));
            } else {
                record_request(body);
                stream_chat(fd, body.value("stream", false));
            }
        }
    } else {
        send_json(fd, 404, error_body(404, "File Not Found", "not_found_error"));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void chatty_exit() {
    std::cout << "caricamento del modello " << g_config.model << "\n";
    std::cout << "   \n\n";
    std::cout << "riga due\n";
    std::cout << "\t riga con spazi attorno  \r\n";
    std::cout << std::string(250, 'a') << "\n";
    std::cout << "riga quattro\n";
    std::cout << "riga cinque\n";
    std::cout << "ultima riga: errore fatale" << std::flush;
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    // The app runs whatever is named llama-server beside it as its model
    // server. A copy of this fixture put there by mistake serves nothing.
    {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || exe.filename() == "llama-server") {
            std::cerr << "fake-llama-server: a test fixture, not the model server; it runs only under its own name\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(3600);
    std::string mode_file;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "-m" || option == "--model") g_config.model = value, ++i;
        else if (option == "--port") g_config.port = std::stoi(value), ++i;
        else if (option == "--alias" || option == "-a") g_config.alias = value, ++i;
        else if (option == "--fake-mode-file") mode_file = value, ++i;
        else if (option == "-c" || option == "--ctx-size" || option == "--host") ++i;
    }
    if (!mode_file.empty()) {
        read_mode_file(mode_file);
    } else if (!g_config.model.empty() && std::filesystem::exists(g_config.model + ".mode")) {
        read_mode_file(g_config.model + ".mode");
    } else if (std::filesystem::exists(own_dir() / "llama-server.mode")) {
        read_mode_file(own_dir() / "llama-server.mode");
    }

    // All on standard output, so the order of the lines is fixed.
    if (g_config.mode == "chatty-exit") chatty_exit();
    std::cerr << "build: fake llama-server\nsystem info: n_threads = 1\n" << std::flush;
    if (g_config.mode == "exit-at-once") {
        std::cerr << "error: failed to load model '" << g_config.model << "'\n";
        return 1;
    }

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(g_config.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::cerr << "couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " << g_config.port << "\n";
        return 1;
    }
    std::cerr << "main: server is listening on http://127.0.0.1:" << g_config.port << " - starting the main loop\n"
              << std::flush;
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::thread(serve, client).detach();
    }
}
