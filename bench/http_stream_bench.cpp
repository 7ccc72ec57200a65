// Loopback streaming through the page's fetch family (fetch, fetch_send,
// repeated fetch_read_body, base64 pieces as the page receives them) against
// `curl -N` on the same server: time to the first piece and the lag of each
// of 512 server-sent events between the server writing it and the client
// holding it. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "context/http_commands.hpp"
#include "native/scope/loopback_server.hpp"

namespace {

// Goes into the URL as `n`; print shows the number actually seen, so a shortfall is visible.
constexpr int EVENTS = 512;

// Steady-clock values have an arbitrary origin, so a lag is meaningful only if the server stamps
// its events from this same clock.
long long now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An empty `lags_ms` stands for "nothing received yet", both while reading and in print;
// `first_ms` then has no meaning.
struct Run {
    double first_ms = 0;
    std::vector<double> lags_ms;
};

// Every "data: {"i":N,"t":MICROS}" line in the text, stamped with the time it was seen.
void collect(const std::string& text, long long seen, Run& run) {
    std::size_t at = 0;
    while ((at = text.find("\"t\":", at)) != std::string::npos) {
        // Steps over the four characters of the key to the digits, where atoll stops at the first
        // non-digit. Events in one piece share `seen`: 5,001,500 seen and 5,000,000 sent give 1.5
        // ms.
        at += 4;
        long long sent = std::atoll(text.c_str() + at);
        run.lags_ms.push_back((seen - sent) / 1000.0);
    }
}

// Collects six bits per character and emits a byte once eight are there. "TQ==" gives 19 and 16,
// so 1232 in 12 bits; shifted right by 4 that is 77, "M", and the four bits left over are dropped.
std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Padding and line breaks end up here and add no bits.
        if (d < 0) continue;
        value = (value << 6) | d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// Turns the callback interface into a blocking call, so requests go out one at a time. The promise
// is shared because it cannot be copied, and the callback keeps it alive until it answers.
Result<std::string> call(AccessAuthority& authority, platform::HttpService& service, const std::string& command,
                         const nlohmann::json& args) {
    auto grants = authority.resolve_grants("plugin:http|" + command, "main", "main", {true, "app://localhost"});
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    run_http_command(command, args, *grants, authority, service,
                     [promise](Result<std::string> answer) { promise->set_value(std::move(answer)); });
    return future.get();
}

Run through_fetch_family(const std::string& url) {
    AccessAuthority authority;
    platform::HttpService service({});
    Run run;
    long long start = now_micros();
    auto rid = call(authority, service, "fetch", {{"clientConfig", {{"url", url}}}});
    if (!rid) return run;
    nlohmann::json id = nlohmann::json::parse(*rid);
    if (!call(authority, service, "fetch_send", {{"rid", id}})) return run;
    // The bound ends the loop even if the stream never does.
    for (int i = 0; i < 100000; ++i) {
        auto piece = call(authority, service, "fetch_read_body", {{"rid", id}});
        if (!piece || *piece == "null") break;
        // Taken before parsing and decoding, so neither counts towards the lag.
        long long seen = now_micros();
        // Must precede collect, which fills the list. Pieces without an event leave it empty, so
        // the time is overwritten until the first piece that carries one.
        if (run.lags_ms.empty()) run.first_ms = (seen - start) / 1000.0;
        collect(base64_decode(nlohmann::json::parse(*piece).get<std::string>()), seen, run);
    }
    return run;
}

Run through_curl(const std::string& url) {
    Run run;
    // The clock starts before popen, so curl's first-piece time includes launching the shell and
    // curl itself.
    long long start = now_micros();
    // The quotes keep the shell from taking the "&" in the query as its own operator.
    std::string command = "curl -N -s --no-buffer '" + url + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        long long seen = now_micros();
        if (run.lags_ms.empty() && std::string(line).find("\"t\":") != std::string::npos) run.first_ms = (seen - start) / 1000.0;
        collect(line, seen, run);
    }
    pclose(pipe);
    return run;
}

void print(const char* name, Run run) {
    if (run.lags_ms.empty()) {
        std::printf("%-14s no events received\n", name);
        return;
    }
    std::sort(run.lags_ms.begin(), run.lags_ms.end());
    double sum = 0;
    for (double lag : run.lags_ms) sum += lag;
    // With 512 lags, p50 reads index 256 and p99 index 506; the min keeps a share of 1.0 on the
    // last element.
    auto at = [&](double q) { return run.lags_ms[std::min(run.lags_ms.size() - 1, static_cast<std::size_t>(q * run.lags_ms.size()))]; };
    std::printf("%-14s events %4zu  first piece %7.3f ms  lag mean %6.3f ms  p50 %6.3f  p99 %6.3f  max %6.3f\n", name,
                run.lags_ms.size(), run.first_ms, sum / run.lags_ms.size(), at(0.5), at(0.99), run.lags_ms.back());
}

}  // namespace

int main() {
    LoopbackServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%d server-sent events over loopback, 1 ms apart (lag: server write -> client holds the piece)\n",
                EVENTS);
    std::string url = server.url("/sse?n=" + std::to_string(EVENTS) + "&gap_ms=1");
    for (int round = 1; round <= 3; ++round) {
        std::printf("round %d\n", round);
        // Each run builds its own authority and HTTP service, so no connection or state carries
        // over between rounds.
        print("  fetch family", through_fetch_family(url));
        print("  curl -N", through_curl(url));
    }
    return 0;
}
