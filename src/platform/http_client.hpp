#pragma once
// The page's HTTP fetch service: requests to the local model server, with
// the response body handed over piece by piece as it arrives.
//
// A request lives in four steps, each a call from the page:
//   create  -> registered under an id; nothing is connected yet
//   send    -> the transfer starts on a thread of its own; answers once the
//              final response head has arrived (redirects are followed here,
//              each new address checked by the gate before it is reached)
//   read    -> answers the next piece of the body as soon as one is there,
//              or nothing at the end; the request is then forgotten
//   cancel / cancel_body -> end the transfer at once; a pending send or
//              read answers straight away
// Pieces wait in a bounded buffer: a page that stops reading stalls the
// transfer instead of filling memory.
//
// The service speaks plain http only (the scope admits nothing else), never
// through a proxy, and keeps one cookie jar for all requests, loaded from
// and saved to a Netscape-format file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{30'000};
};

struct FetchHead {
    std::uint16_t status = 0;
    std::string status_text;
    std::string url;  // the address that answered, after redirects
    HeaderList headers;
};

// Checks an address the service is about to reach (the first one and every
// redirect target): answers the address to connect to, or the refusal.
using UrlGate = std::function<Result<std::string>(const std::string& url)>;

using HeadCallback = std::function<void(Result<FetchHead>)>;
// A piece of the body, nothing at its end, or the failure that ended it.
using BodyCallback = std::function<void(Result<std::optional<std::string>>)>;

struct HttpServiceConfig {
    std::optional<std::filesystem::path> cookie_jar;  // loaded at start, written by save_cookies
    std::size_t max_buffered_bytes = 4 * 1024 * 1024;
    int max_redirects = 20;
};

inline constexpr const char* REQUEST_CANCELLED = "Request cancelled";

class HttpService {
public:
    explicit HttpService(HttpServiceConfig config);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Registers a request; fails on a method or header that cannot be sent
    // as it is. A "data:" URL is answered from its own text.
    [[nodiscard]] Result<std::uint64_t> create(FetchRequest request, UrlGate gate);
    void send(std::uint64_t id, HeadCallback done);
    void read_body(std::uint64_t id, BodyCallback done);
    Status cancel(std::uint64_t id);
    Status cancel_body(std::uint64_t id);

    // Writes the cookie jar: temporary file, fsync, rename, fsync of the folder.
    Status save_cookies();
    // Requests still registered (for tests).
    std::size_t live_requests() const;

    struct Transfer;
    struct Shared;
    // The live requests; transfer threads reach it weakly, so that a request
    // forgets itself when its end has been read.
    struct Registry {
        std::mutex mutex;
        std::uint64_t next_id = 1;
        std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers;
    };

private:
    std::shared_ptr<Transfer> find(std::uint64_t id) const;
    void forget(std::uint64_t id);

    HttpServiceConfig m_config;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Registry> m_registry;
};

}  // namespace platform
