#include "platform/http_download.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>

#include <curl/curl.h>

#include "platform/file_ops.hpp"

namespace platform {

// ---------------------------------------------------------------------------
// CancelToken

Result<std::shared_ptr<CancelToken>> CancelToken::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(io_error(errno).text);
    return std::shared_ptr<CancelToken>(new CancelToken(fd));
}

CancelToken::~CancelToken() { ::close(m_fd); }

void CancelToken::cancel() {
    if (m_cancelled.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    // The counter cannot overflow with a single write; a failure would only
    // cost the wake-up, and every wait also polls the flag within a second.
    [[maybe_unused]] auto written = ::write(m_fd, &one, sizeof one);
}

// ---------------------------------------------------------------------------
// HttpGet
//
// States: created (nothing sent) -> waiting for the head -> head seen (a 2xx
// final response) -> body -> done (curl finished, with a result code). Bytes
// that curl delivers before the caller asks for them wait in `pending`; one
// call of curl_multi_perform adds at most a bounded burst, so memory stays
// flat whatever the body size.

namespace {

// A piece is handed over once this much has gathered, or as soon as nothing
// more is ready at once: large pieces keep per-piece costs low on a fast
// link, and a slow link still sees every byte without delay.
constexpr std::size_t PIECE_BYTES = 1 << 20;
constexpr int POLL_SLICE_MS = 1000;
constexpr long RECEIVE_BUFFER_BYTES = 100 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpGet::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::vector<char> pending;
    bool head_seen = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string multi_error;
    std::chrono::milliseconds silence_timeout{60'000};
    // When the last byte arrived, or the first wait began; empty until then,
    // since nothing is sent before the first wait.
    std::optional<std::chrono::steady_clock::time_point> last_byte;

    ~Impl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        impl->pending.insert(impl->pending.end(), data, data + size * count);
        impl->last_byte = std::chrono::steady_clock::now();
        return size * count;
    }

    // The blank line closes one response's head. Interim (1xx) and redirect
    // (3xx) heads are passed over: curl follows the redirect itself, and a
    // 3xx it does not follow ends the transfer with its own status.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        std::size_t length = size * count;
        impl->last_byte = std::chrono::steady_clock::now();
        bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
        if (blank) {
            long status = 0;
            curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status < 300) impl->head_seen = true;
        }
        return length;
    }

    std::string client_error() const {
        if (!multi_error.empty()) return multi_error;
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(result);
    }

    void collect_messages() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            done = true;
            result = message->data.result;
        }
    }

    Head head() const {
        Head value;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &value.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            value.content_length = static_cast<std::uint64_t>(length);
        return value;
    }

    // One step of curl's work without waiting.
    void perform() {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK) {
            done = true;
            result = CURLE_FAILED_INIT;
            multi_error = curl_multi_strerror(code);
            return;
        }
        collect_messages();
    }

    // Ends the transfer as failed once it has gone quiet for the limit. It
    // is asked right after a perform, so bytes that arrived while the caller
    // was busy elsewhere have been taken in (and reset the clock) first.
    bool silent_too_long() {
        if (!last_byte || std::chrono::steady_clock::now() - *last_byte < silence_timeout) return false;
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        multi_error = std::string(SILENCE_TEXT);
        return true;
    }

    // One poll lasts at most a slice, and never much past the silence limit.
    int poll_limit_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *last_byte + silence_timeout - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, POLL_SLICE_MS));
    }

    // Drives the transfer until `ready` holds or the transfer is over. The
    // token is tested first on every round, so when a cancel and progress are
    // both there, the cancel wins.
    Outcome pump(const CancelToken& token, const std::function<bool()>& ready, const SideWait* side = nullptr) {
        if (!last_byte) last_byte = std::chrono::steady_clock::now();
        for (;;) {
            if (token.cancelled()) return Outcome::Cancelled;
            if (ready() || done) return Outcome::Ready;
            perform();
            if (ready() || done) continue;
            if (silent_too_long()) continue;
            curl_waitfd wake[2] = {{token.wake_fd(), CURL_WAIT_POLLIN, 0}, {side ? side->fd : -1, CURL_WAIT_POLLIN, 0}};
            CURLMcode code = curl_multi_poll(multi, wake, side ? 2 : 1, poll_limit_ms(), nullptr);
            if (code != CURLM_OK) {
                done = true;
                result = CURLE_FAILED_INIT;
                multi_error = curl_multi_strerror(code);
            }
        }
    }
};

Result<std::unique_ptr<HttpGet>> HttpGet::create(const HttpGetOptions& options) {
    global_init();
    std::unique_ptr<HttpGet> get(new HttpGet());
    get->m_impl = std::make_unique<Impl>();
    Impl& impl = *get->m_impl;
    impl.silence_timeout = options.silence_timeout;
    impl.multi = curl_multi_init();
    impl.easy = curl_easy_init();
    if (!impl.multi || !impl.easy) return fail("Impossibile creare il client HTTP");

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(impl.easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, impl.error_buffer);
    set(CURLOPT_URL, options.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    // A cancel during the name lookup must not wait for the lookup thread
    // when the client is cleaned up.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // A status from 400 up ends the transfer with curl's own text for it.
    set(CURLOPT_FAILONERROR, 1L);
    // A proxy's CONNECT answer is not the server's head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The receive buffer of the curl command line tool: fewer, larger
    // deliveries than the library's 16 KiB default on a fast link.
    set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    set(CURLOPT_WRITEDATA, &impl);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, &impl);
    if (code != CURLE_OK) return fail(impl.error_buffer[0] ? impl.error_buffer : curl_easy_strerror(code));
    if (CURLMcode added = curl_multi_add_handle(impl.multi, impl.easy); added != CURLM_OK)
        return fail(curl_multi_strerror(added));
    return get;
}

HttpGet::~HttpGet() = default;

HttpGet::Outcome HttpGet::wait_head(const CancelToken& token, Head& head, std::string& error) {
    Impl& impl = *m_impl;
    if (impl.pump(token, [&] { return impl.head_seen; }) == Outcome::Cancelled) return Outcome::Cancelled;
    if (impl.head_seen) {
        head = impl.head();
        return Outcome::Ready;
    }
    // Over without a 2xx head: a failure, or a final status that curl did not
    // treat as one (a redirect it did not follow).
    if (impl.result != CURLE_OK) {
        error = impl.client_error();
        return Outcome::Failed;
    }
    head = impl.head();
    return Outcome::Ready;
}

HttpGet::Outcome HttpGet::next_chunk(const CancelToken& token, std::vector<char>& chunk, std::string& error,
                                     const SideWait* side) {
    Impl& impl = *m_impl;
    auto side_ready = [&] { return side && side->ready(); };
    auto outcome = impl.pump(token, [&] { return !impl.pending.empty() || side_ready(); }, side);
    if (outcome == Outcome::Cancelled) return Outcome::Cancelled;
    if (impl.pending.empty() && !impl.done) return token.cancelled() ? Outcome::Cancelled : Outcome::Side;
    // Gather what is ready right now into one piece.
    while (!impl.done && impl.pending.size() < PIECE_BYTES) {
        std::size_t before = impl.pending.size();
        impl.perform();
        if (impl.pending.size() == before) break;
    }
    if (token.cancelled()) return Outcome::Cancelled;
    if (!impl.pending.empty()) {
        chunk.clear();
        chunk.swap(impl.pending);
        return Outcome::Ready;
    }
    // A connection closed before the stated length counts as the end of the
    // body; the caller's length check answers it.
    if (impl.result == CURLE_OK || impl.result == CURLE_PARTIAL_FILE) return Outcome::End;
    error = impl.client_error();
    return Outcome::Failed;
}

}  // namespace platform
