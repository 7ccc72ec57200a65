#pragma once
// One streamed HTTPS GET over libcurl, driven by the calling thread, and the
// cancellation token that can end any of its waits at once.
//
// The request is driven through libcurl's multi interface: every wait is a
// curl_multi_poll that also watches the token's eventfd, so a cancel ends a
// pending connect, a response that never comes or a stalled body straight
// away instead of at the next timeout. A wait also ends, as a failure,
// once no byte has arrived for the options' silence limit.
//
// Peer and host verification are always on, against the system's CA bundle
// or the CA file the options name. Redirects are followed, at most
// MAX_REDIRECTS of them and only to https.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

// Cancel is idempotent and wakes every wait on the token; dropping a handle
// never cancels. Shared between the waiting thread and the canceller.
class CancelToken {
public:
    [[nodiscard]] static Result<std::shared_ptr<CancelToken>> create();
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // Readable once the token has been cancelled; stays readable.
    int wake_fd() const { return m_fd; }

private:
    explicit CancelToken(int fd) : m_fd(fd) {}
    std::atomic<bool> m_cancelled{false};
    int m_fd;
};

struct HttpGetOptions {
    std::string url;
    std::optional<std::string> ca_file;  // replaces the system bundle when set
    std::chrono::milliseconds connect_timeout{30'000};
    // The longest the transfer may go without receiving a single byte (of
    // the head or the body) while the caller waits on it. Only the connect
    // has a limit of its own; without this one a server that answers its
    // head and then falls silent would hold the download until the user
    // cancels.
    std::chrono::milliseconds silence_timeout{60'000};
};

// The failure text of a transfer that went silent for `silence_timeout`.
inline constexpr std::string_view SILENCE_TEXT = "Download interrotto: il server non invia più dati";

inline constexpr long MAX_REDIRECTS = 10;

class HttpGet {
public:
    // Builds the client for one GET; nothing is sent until the first wait.
    [[nodiscard]] static Result<std::unique_ptr<HttpGet>> create(const HttpGetOptions& options);
    ~HttpGet();
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    enum class Outcome { Ready, Cancelled, Failed, End, Side };

    // Other work the caller waits for beside the body: `fd` becomes readable
    // when `ready` may have turned true.
    struct SideWait {
        int fd = -1;
        std::function<bool()> ready;
    };

    struct Head {
        long status = 0;
        std::optional<std::uint64_t> content_length;
    };
    // Sends the request and waits for the head of the final response (after
    // redirects). Ready fills `head`; Failed fills `error` with the client's text.
    Outcome wait_head(const CancelToken& token, Head& head, std::string& error);

    // Waits for the next piece of the body and swaps it into `chunk` (whose
    // old storage is reused for later pieces, so it must not be in use).
    // Ready: `chunk` holds at least one byte. End: the body is complete, or the
    // connection closed before the stated length (the caller's length check
    // tells). Failed: `error` holds the client's text. Side: no byte is
    // waiting and the side wait is ready.
    Outcome next_chunk(const CancelToken& token, std::vector<char>& chunk, std::string& error,
                       const SideWait* side = nullptr);

private:
    HttpGet() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
