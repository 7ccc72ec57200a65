// vantor-harness: runs application commands without a window, through the
// same dispatcher as the app. One JSON request per line on standard input,
// one JSON line per answer or event on standard output.
//
//   in:  {"id": 1, "cmd": "get_managed_models", "args": {}}
//   out: {"id": 1, "ok": <answer>}  or  {"id": 1, "err": "<failure text>"}
//        {"event": "model-download-progress", "payload": {...}}
//   test-only options: --catalog-url URL --catalog-sha256 HEX, --ca-file FILE,
//                      --ready-timeout-ms N, --min-free-bytes N,
//                      --companion /abs/program (run instead of the llama-server
//                      beside the executable)
//   test-only: {"id": 2, "grant": "/abs/folder", "recursive": true}
//              {"id": 3, "grant_file": "/abs/file"}
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/file_scope.hpp"
#include "lib.hpp"
#include "model_runtime.hpp"

namespace {

// Requests are read one at a time on the main thread and handed to the dispatcher, while answers
// and events may be written from pool threads. The output mutex keeps their lines whole, and the
// pending count tells main how many commands still owe an answer. Every accepted command is
// counted before it is dispatched and counted off after its answer is written, so answers can come
// in another order than the requests and are matched by id. When input ends, main waits for the
// count to reach zero before it runs the exit hook.
std::mutex g_output_mutex;
std::mutex g_pending_mutex;
std::condition_variable g_pending_changed;
int g_pending = 0;

// The text and its newline are written under one lock, so lines from different threads cannot mix.
// The flush is needed because stdout on a pipe is block buffered, and a reader waiting for this
// line would not see it.
void write_line(const std::string& line) {
    std::lock_guard lock(g_output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer(const nlohmann::json& id, const Result<std::string>& result) {
    nlohmann::ordered_json line;
    line["id"] = id;
    if (result) {
        line["ok"] = nlohmann::ordered_json::parse(*result, nullptr, false);
    } else {
        line["err"] = result.error();
    }
    // Failure texts can hold bytes that are not UTF-8, such as a raw file name. With the replace
    // handler they become U+FFFD, where the default handler would throw and the answer would be
    // lost.
    write_line(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool parse_options(int argc, char** argv, TestSeams& seams) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (option == "--catalog-url") {
            seams.catalog_url = value;
        } else if (option == "--catalog-sha256") {
            seams.catalog_sha256 = value;
        } else if (option == "--ca-file") {
            seams.ca_file = value;
        } else if (option == "--companion") {
            if (!value.starts_with('/')) return false;
            seams.companion = std::filesystem::path(value);
        } else if (option == "--ready-timeout-ms") {
            long long ms = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            // The number must fill the whole value: "250" gives 250 ms, while "250ms" stops at the
            // "m" and is refused, as are an empty value and a negative one.
            if (error != std::errc() || end != value.data() + value.size() || ms < 0) return false;
            seams.ready_timeout = std::chrono::milliseconds(ms);
        } else if (option == "--min-free-bytes") {
            unsigned long long bytes = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
            if (error != std::errc() || end != value.data() + value.size()) return false;
            seams.min_free_bytes = bytes;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    AppHandle app;
    if (!parse_options(argc, argv, app.seams)) {
        std::fputs("usage: vantor-harness [--catalog-url URL --catalog-sha256 HEX] [--ca-file FILE] "
                   "[--ready-timeout-ms N] [--min-free-bytes N] [--companion /abs/program]\n",
                   stderr);
        return 2;
    }
    // hardware_concurrency may return 0, which the lower bounds absorb: 0 or 1 gives 4 task and 8
    // blocking threads, 8 gives 8 and 16.
    unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    ThreadPool tasks("vantor-task", std::max(4u, cpus));
    ThreadPool blocking("vantor-blocking", std::max(8u, 2 * cpus));
    ManagedRuntime runtime;
    FileScope scope;
    app.tasks = &tasks;
    app.blocking = &blocking;
    app.runtime = &runtime;
    app.file_scope = &scope;
    app.emit = [](std::string_view event, const std::string& payload) -> Status {
        nlohmann::ordered_json line;
        line["event"] = event;
        line["payload"] = nlohmann::ordered_json::parse(payload);
        write_line(line.dump());
        return {};
    };

    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            answer(nullptr, fail("richiesta del harness non valida"));
            continue;
        }
        nlohmann::json id = request.value("id", nlohmann::json());
        // The pointer leads into the request itself, and is null when the key is absent or holds
        // something other than a string.
        auto text_of = [&request](const char* key) -> const std::string* {
            auto found = request.find(key);
            return found != request.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
        };
        auto flag_of = [&request](const char* key) {
            auto found = request.find(key);
            return found != request.end() && found->is_boolean() && found->get<bool>();
        };
        // Grants are applied here on the reading thread, so a command on a later line already sees
        // them. One request may carry both kinds.
        if (request.contains("grant") || request.contains("grant_file")) {
            const std::string* folder = text_of("grant");
            const std::string* file = text_of("grant_file");
            if (!folder && !file) {
                answer(id, fail("richiesta del harness non valida"));
                continue;
            }
            if (folder) scope.allow_picked_folder(*folder, flag_of("recursive"));
            if (file) scope.allow_file(*file);
            answer(id, std::string("true"));
            continue;
        }
        const std::string* name = text_of("cmd");
        if (!name) {
            answer(id, fail("richiesta del harness non valida"));
            continue;
        }
        std::string command = *name;
        CallArgs args;
        args.value = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();
        args.bytes_payload = flag_of("bytes");
        {
            // Counted before the dispatch, because done may run on a pool thread before
            // dispatch_app_command has even returned.
            std::lock_guard lock(g_pending_mutex);
            ++g_pending;
        }
        // The id is captured by copy, since the answer can come when the loop is already on
        // another request. The answer is written before the count drops; the other way round, main
        // could exit with the line still unwritten.
        auto done = [id](Result<std::string> result) {
            answer(id, result);
            {
                std::lock_guard lock(g_pending_mutex);
                --g_pending;
            }
            g_pending_changed.notify_all();
        };
        // A refused command is answered through done as well, so that its count is taken back and
        // the final wait can end.
        if (!dispatch_app_command(app, command, std::move(args), done))
            done(fail("Command " + command + " not found"));
    }

    // The end of input is the end of the run: wait for the last answer, then
    // run the same exit hook as the app.
    {
        std::unique_lock lock(g_pending_mutex);
        g_pending_changed.wait(lock, [] { return g_pending == 0; });
    }
    handle_run_event(app, RunEvent::Exit);
    std::fflush(stdout);
    // _exit runs no destructors and flushes no stdio buffers, hence the flush just before. The
    // pools on this stack are therefore not torn down.
    _exit(0);
}
