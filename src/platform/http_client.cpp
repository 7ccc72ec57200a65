/*
 * Runs HTTP requests for a page through libcurl and answers by callbacks. create checks a request
 * and registers it under an id; send runs it on its own thread, or answers a data URL at once. The
 * transfer delivers its head once and then its body in pieces, which read_body takes from a buffer
 * or waits for. A full buffer stalls the thread until a read or a cancel. The registry and each
 * transfer have separate mutexes. Redirects are followed here, not by curl, so the gate sees each
 * address before a connection is made.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "util/text.hpp"
#include "platform/atomic_write.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace platform {

namespace {

// A jar file above this size is ignored as a whole, not cut.
constexpr std::size_t MAX_COOKIE_FILE_BYTES = 16 * 1024 * 1024;
// A read answers at most this much at once, so one answer stays small
// however far the page has fallen behind: the page decodes each answer in
// one go on its only thread, and a megabyte took it a tenth of a second and
// more, long enough to hold back a click on Stop.
constexpr std::size_t MAX_PIECE_BYTES = 64 * 1024;

void init_curl() {
    // Global initialisation must not run twice at the same time, so services created on several
    // threads share this one call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The characters allowed in a method or a header name. Space, colon and control characters are not
// among them, so a name cannot end early or run into the next part of the request.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

// Blanks go from both ends, line ends only from the back: curl passes header lines with their
// closing CR LF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Other 3xx codes, such as 304, are not followed and reach the page as ordinary responses.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// "data:[<media type>][;base64],<data>"
Result<std::pair<std::string, std::string>> decode_data_url(std::string_view url) {
    // The caller has already matched the five characters "data:", so the comma cannot lie before
    // offset 5.
    std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return fail("invalid data URL");
    std::string media = std::string(trim(url.substr(5, comma - 5)));
    std::string raw;
    std::string_view data = url.substr(comma + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A percent sign without two hex digits after it is kept as a plain character: "%41"
        // becomes "A", while "%4" at the end stays "%4".
        if (data[i] == '%' && i + 2 < data.size() && hex_value(data[i + 1]) >= 0 && hex_value(data[i + 2]) >= 0) {
            raw.push_back(static_cast<char>(hex_value(data[i + 1]) * 16 + hex_value(data[i + 2])));
            i += 2;
        } else {
            raw.push_back(data[i]);
        }
    }
    std::string lowered = lower(media);
    if (lowered.ends_with(";base64")) {
        // Cuts the 7 characters of ";base64". Percent escapes were resolved before this, so the
        // decoder sees the plain base64 text.
        media.resize(media.size() - 7);
        auto decoded = base64_decode(raw);
        if (!decoded) return fail("invalid data URL");
        raw = std::move(*decoded);
    }
    // A missing type becomes text/plain, but given parameters are kept: ";charset=utf-8" turns
    // into "text/plain;charset=utf-8".
    if (media.empty() || media.front() == ';') media = "text/plain" + (media.empty() ? ";charset=US-ASCII" : media);
    return std::make_pair(media, raw);
}


std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    std::optional<std::string> data;
    // The checks run on the open descriptor, so they hold for the very file that is read, even if
    // the name is exchanged meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= limit) {
        data.emplace();
        char buffer[65536];
        while (data->size() <= limit) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data->append(buffer, static_cast<std::size_t>(n));
        }
        // The size from fstat may be out of date. A file that grew past the limit while it was
        // read gives no result instead of a cut one.
        if (data->size() > limit) data.reset();
    }
    ::close(fd);
    return data;
}

}  // namespace

// The cookie jar that every transfer shares.
struct HttpService::Shared {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl's own constant.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        init_curl();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    // No easy handle may still use the share here. Transfers hold this object through a shared_ptr
    // and clean up their handle before they let go of it, so it can outlive the service.
    ~Shared() { curl_share_cleanup(share); }
    // curl also says whether it wants shared or single access; both take the plain mutex, so
    // readers wait for each other too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

// One request. Its fields below the mutex are shared between the page's
// calls and the transfer thread; the "current response" fields belong to
// the transfer thread alone.
struct HttpService::Transfer {
    std::uint64_t id = 0;
    FetchRequest request;
    UrlGate gate;
    // Checked before a piece is added, so the buffer can pass it by one curl write: with a limit
    // of 100000 and 99999 bytes waiting, a piece of 16384 is still taken.
    std::size_t max_buffered = 0;
    int max_redirects = 0;
    std::shared_ptr<Shared> shared;
    std::optional<std::pair<std::string, std::string>> data_url;  // media type, bytes
    // Weak because the registry owns the transfers; a strong pointer back would keep both alive
    // for good. Once the service is gone, lock() gives null and there is nothing to remove.
    std::weak_ptr<HttpService::Registry> registry;

    std::mutex mutex;
    std::condition_variable space;  // the buffer has room again, or the transfer was cancelled
    bool sent = false;
    bool cancelled = false;
    // Set by whoever takes on_head, the transfer thread or a cancel, so that the callback runs
    // once.
    bool head_delivered = false;
    bool finished = false;
    std::optional<std::string> error;
    HeadCallback on_head;
    // Pieces and waiting readers never exist together: a piece is stored only when no reader
    // waits, and a reader is queued only when no piece is stored. Both tests run under the mutex.
    std::deque<std::string> pieces;
    std::size_t buffered = 0;
    std::deque<BodyCallback> readers;
    CURLM* multi = nullptr;  // while a transfer runs, so that a cancel can wake it

    // Current response (transfer thread only).
    FetchHead head;
    std::string current_url;
    // Set at the end of a redirect's headers. It makes on_body drop that response's body and tells
    // run_transfer to go on to the next address.
    bool redirecting = false;
};

namespace {

using Transfer = HttpService::Transfer;

// The end of the body has been handed over: nothing more to ask for.
void forget(Transfer& t) {
    auto registry = t.registry.lock();
    if (!registry) return;
    std::lock_guard lock(registry->mutex);
    registry->transfers.erase(t.id);
}

// Later calls do nothing, so the end paths of run_transfer may call this without knowing whether
// on_header or a cancel has already answered. The callback runs after the mutex is released, so it
// may call back into the service.
void deliver_head(Transfer& t, Result<FetchHead> head) {
    HeadCallback callback;
    {
        std::lock_guard lock(t.mutex);
        if (t.head_delivered) return;
        t.head_delivered = true;
        callback = std::move(t.on_head);
    }
    // A failed request has no body for the page to read.
    if (!head) forget(t);
    if (callback) callback(std::move(head));
}

// The longest waiting reader gets the piece directly, and it never counts towards the buffered
// bytes. Otherwise the piece is stored for a later read_body.
void deliver_piece(Transfer& t, std::string piece) {
    BodyCallback reader;
    {
        std::unique_lock lock(t.mutex);
        if (t.readers.empty()) {
            t.buffered += piece.size();
            t.pieces.push_back(std::move(piece));
            return;
        }
        reader = std::move(t.readers.front());
        t.readers.pop_front();
    }
    reader(std::optional<std::string>(std::move(piece)));
}

// The transfer has ended: readers that wait get the end (or the failure)
// once every piece has been read.
void finish_body(Transfer& t, std::optional<std::string> error) {
    std::deque<BodyCallback> readers;
    {
        std::lock_guard lock(t.mutex);
        t.finished = true;
        if (error && !t.error) t.error = std::move(error);
        // Pieces still unread keep the transfer registered; read_body reports the end after the
        // last of them and removes it then.
        if (t.pieces.empty()) readers.swap(t.readers);
    }
    if (!readers.empty()) forget(t);
    for (auto& reader : readers) {
        if (t.error && !t.cancelled) reader(fail(*t.error));
        else reader(std::optional<std::string>());
    }
}

// curl calls this once for each header line, the status line and the closing empty line included.
// Returning anything but the full length would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    std::string_view text = trim(line);
    if (text.starts_with("HTTP/")) {
        // A new response begins (after a 1xx, or the first one).
        t.head = FetchHead{};
        t.redirecting = false;
        std::size_t space = text.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = text.substr(space + 1);
            std::size_t code_end = rest.find(' ');
            std::string code(rest.substr(0, code_end));
            // "HTTP/1.1 404 Not Found" gives status 404 and the text "Not Found"; a status line
            // without a reason leaves the text empty.
            t.head.status = static_cast<std::uint16_t>(std::atoi(code.c_str()));
            if (code_end != std::string_view::npos) t.head.status_text = std::string(trim(rest.substr(code_end + 1)));
        }
        return line.size();
    }
    if (text.empty()) {
        // An interim answer is not the page's response; the next status line starts a new head.
        if (t.head.status >= 100 && t.head.status < 200) return line.size();
        bool has_location = std::any_of(t.head.headers.begin(), t.head.headers.end(),
                                        [](const auto& header) { return lower(header.first) == "location"; });
        // A redirect status without a Location header has nowhere to go and is delivered like any
        // other response.
        if (is_redirect(t.head.status) && has_location) {
            t.redirecting = true;
            return line.size();
        }
        FetchHead head = t.head;
        head.url = t.current_url;
        deliver_head(t, std::move(head));
        return line.size();
    }
    // Splits at the first colon, so a value may hold more of them. Lines without one are ignored.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos)
        t.head.headers.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // The body of a redirect is taken and dropped; reporting its full length keeps curl from
    // treating that as an error.
    if (t.redirecting) return length;
    {
        // Back-pressure: a page that stops reading stalls this transfer.
        std::unique_lock lock(t.mutex);
        t.space.wait(lock, [&] { return t.cancelled || t.buffered < t.max_buffered; });
        // Fewer bytes than curl offered means a write error to it, which ends the transfer.
        if (t.cancelled) return 0;
    }
    deliver_piece(t, std::string(data, length));
    return length;
}

struct EasyResult {
    CURLcode code = CURLE_OK;
    std::optional<std::string> redirect_url;
    long status = 0;
};

// Makes one request without following a redirect. Headers and body reach the page through the
// callbacks while the loop runs; the result only carries what run_transfer needs to decide the
// next step.
EasyResult perform_once(Transfer& t, const std::string& url, const std::string& method,
                        const std::optional<std::string>& body) {
    EasyResult result;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        result.code = CURLE_OUT_OF_MEMORY;
        return result;
    }
    t.current_url = url;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Any other scheme, https included, fails as an unsupported protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    // Left off so that run_transfer can put the next address through the gate first.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would affect the whole process and not
    // just this thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Limits connecting only. No limit is set for the whole transfer, so a long stream may run on.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.request.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, t.shared->share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    for (const auto& [name, value] : t.request.headers) {
        // curl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
        // sends it with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // The page's body goes out at once, without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (method == "HEAD") {
        // Also tells curl to expect no body. Setting only the method name would leave it waiting
        // for the bytes that Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body && method != "HEAD") {
        // The size must come first: COPYPOSTFIELDS copies that many bytes at once, and without it
        // would stop at the first NUL.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
        // COPYPOSTFIELDS turns the request into a POST; the method stays the page's.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_multi_add_handle(multi, easy);
    {
        // From here a cancel can wake the poll below. One that came earlier is seen by the check
        // after the first perform.
        std::lock_guard lock(t.mutex);
        t.multi = multi;
    }
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        {
            std::lock_guard lock(t.mutex);
            if (t.cancelled) break;
        }
        if (!running) break;
        // Sleeps until there is traffic or a wakeup, at most a second, after which the loop looks
        // at the cancel flag again.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard lock(t.mutex);
        t.multi = nullptr;
    }
    int left = 0;
    // Stays in place when the loop was left early, by a cancel or a multi error, because curl then
    // has no finished message to report.
    result.code = CURLE_ABORTED_BY_CALLBACK;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) result.code = message->data.result;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    char* location = nullptr;
    // curl gives the Location already resolved to an absolute address. The string belongs to the
    // easy handle, so it is copied before the cleanup.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) result.redirect_url = location;
    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // header list goes last because curl uses it without copying.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return result;
}

// The body of the transfer thread. Each way out calls deliver_head and then finish_body, so
// neither the head callback nor a waiting reader is left without an answer.
void run_transfer(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    auto cancelled = [&] {
        std::lock_guard lock(t.mutex);
        return t.cancelled;
    };
    auto first = t.gate(t.request.url);
    if (!first) {
        deliver_head(t, fail(first.error()));
        finish_body(t, first.error());
        return;
    }
    // What the gate returns is fetched, not the address as the page wrote it.
    std::string url = *first;
    std::string method = t.request.method;
    std::optional<std::string> body = t.request.body;
    for (int redirects = 0;; ++redirects) {
        EasyResult result = perform_once(t, url, method, body);
        // Tested before the curl code, because a cancel also shows up there as a failure. Its
        // readers get a plain end, not an error.
        if (cancelled()) {
            deliver_head(t, fail(REQUEST_CANCELLED));
            finish_body(t, std::nullopt);
            return;
        }
        if (result.code != CURLE_OK) {
            std::string text = curl_easy_strerror(result.code);
            deliver_head(t, fail(text));
            finish_body(t, text);
            return;
        }
        if (!t.redirecting) {
            // A response without a header end (never from a real server) still answers.
            FetchHead head = t.head;
            head.url = t.current_url;
            deliver_head(t, std::move(head));
            finish_body(t, std::nullopt);
            return;
        }
        // With a limit of 2, two redirects are followed and the third fails; with 0 the first one
        // does.
        if (redirects >= t.max_redirects || !result.redirect_url) {
            deliver_head(t, fail("too many redirects"));
            finish_body(t, std::string("too many redirects"));
            return;
        }
        // The new address is checked before anything connects to it.
        auto next = t.gate(*result.redirect_url);
        if (!next) {
            deliver_head(t, fail(next.error()));
            finish_body(t, next.error());
            return;
        }
        url = *next;
        // A POST answered with 301, 302 or 303 goes on as a GET without its body, while 307 and
        // 308 repeat method and body. A PUT changes only on 303, and HEAD stays HEAD.
        if (result.status == 303 || ((result.status == 301 || result.status == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            body.reset();
        }
    }
}

}  // namespace

// Loads the saved cookies through a temporary easy handle tied to the share, so they land in the
// common jar. A file that is missing or refused just leaves the jar empty.
HttpService::HttpService(HttpServiceConfig config)
    : m_config(std::move(config)), m_shared(std::make_shared<Shared>()), m_registry(std::make_shared<Registry>()) {
    if (!m_config.cookie_jar) return;
    auto text = read_small_file(*m_config.cookie_jar, MAX_COOKIE_FILE_BYTES);
    if (!text) return;
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, m_shared->share);
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line(trim(std::string_view(*text).substr(start, end - start)));
        start = end + 1;
        // Lines with "#" are comments, except that the cookie file format marks HttpOnly cookies
        // with the prefix "#HttpOnly_".
        if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) continue;
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    }
    curl_easy_cleanup(easy);
}

HttpService::~HttpService() {
    std::vector<std::uint64_t> ids;
    {
        // The ids are copied first because cancel locks this mutex itself and erases entries from
        // the map.
        std::lock_guard lock(m_registry->mutex);
        for (const auto& [id, transfer] : m_registry->transfers) ids.push_back(id);
    }
    for (auto id : ids) (void)cancel(id);
}

// Checks and registers a request without sending anything; the gate is first asked on the transfer
// thread. An entry stays until its body has been read to the end, it fails or it is cancelled.
Result<std::uint64_t> HttpService::create(FetchRequest request, UrlGate gate) {
    if (!is_token(request.method)) return fail("invalid HTTP method");
    request.method = [&] {
        // The methods that fetch normalises to upper case.
        std::string upper = request.method;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
        // Methods outside this list keep their spelling: "post" becomes "POST", but "patch" stays
        // "patch".
        for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
            if (upper == known) return upper;
        return request.method;
    }();
    HeaderList headers;
    for (auto& [name, value] : request.headers) {
        if (!is_token(name)) return fail("invalid header name: " + name);
        // The explicit length 3 brings the NUL into the set. A line break in a value would start
        // another header line.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return fail("invalid header value");
        // The service frames the body itself.
        std::string key = lower(name);
        if (key == "content-length" || key == "transfer-encoding" || key == "expect") continue;
        headers.emplace_back(std::move(name), std::string(trim(value)));
    }
    request.headers = std::move(headers);

    auto transfer = std::make_shared<Transfer>();
    if (lower(request.url.substr(0, std::min<std::size_t>(request.url.size(), 5))) == "data:") {
        auto decoded = decode_data_url(request.url);
        if (!decoded) return fail(decoded.error());
        transfer->data_url = std::move(*decoded);
    }
    transfer->request = std::move(request);
    transfer->gate = std::move(gate);
    transfer->max_buffered = m_config.max_buffered_bytes;
    transfer->max_redirects = m_config.max_redirects;
    transfer->shared = m_shared;
    transfer->registry = m_registry;
    std::lock_guard lock(m_registry->mutex);
    transfer->id = m_registry->next_id++;
    m_registry->transfers.emplace(transfer->id, transfer);
    return transfer->id;
}

// The returned pointer keeps the transfer alive even if another thread removes it from the
// registry meanwhile.
std::shared_ptr<HttpService::Transfer> HttpService::find(std::uint64_t id) const {
    std::lock_guard lock(m_registry->mutex);
    auto found = m_registry->transfers.find(id);
    return found == m_registry->transfers.end() ? nullptr : found->second;
}

void HttpService::forget(std::uint64_t id) {
    std::lock_guard lock(m_registry->mutex);
    m_registry->transfers.erase(id);
}

// The callback may run before this returns, for a refusal or a data URL; otherwise the transfer
// thread or a cancel calls it.
void HttpService::send(std::uint64_t id, HeadCallback done) {
    auto transfer = find(id);
    if (!transfer) return done(fail("invalid request id"));
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->cancelled) return done(fail(REQUEST_CANCELLED));
        if (transfer->sent) return done(fail("request already sent"));
        transfer->sent = true;
        transfer->on_head = std::move(done);
    }
    if (transfer->data_url) {
        FetchHead head;
        head.status = 200;
        head.status_text = "OK";
        head.url = transfer->request.url;
        head.headers.emplace_back("content-type", transfer->data_url->first);
        std::string bytes = transfer->data_url->second;
        deliver_head(*transfer, std::move(head));
        if (!bytes.empty()) deliver_piece(*transfer, std::move(bytes));
        finish_body(*transfer, std::nullopt);
        return;
    }
    // The thread's own pointer keeps the transfer alive after the registry or the service has
    // dropped it, which is what allows detaching.
    std::thread([transfer] { run_transfer(transfer); }).detach();
}

void HttpService::read_body(std::uint64_t id, BodyCallback done) {
    auto transfer = find(id);
    if (!transfer) return done(fail("invalid response id"));
    Transfer& t = *transfer;
    std::unique_lock lock(t.mutex);
    if (!t.pieces.empty()) {
        // Everything that has arrived, up to a bound, in one answer.
        std::string piece = std::move(t.pieces.front());
        t.pieces.pop_front();
        // Tested before joining: four pieces of 16384 bytes make exactly 65536 and go out
        // together, a fifth waits for the next read.
        while (!t.pieces.empty() && piece.size() + t.pieces.front().size() <= MAX_PIECE_BYTES) {
            piece += t.pieces.front();
            t.pieces.pop_front();
        }
        t.buffered -= std::min(t.buffered, piece.size());
        lock.unlock();
        // Wakes on_body, which may be waiting for room.
        t.space.notify_all();
        return done(std::optional<std::string>(std::move(piece)));
    }
    // Reached only with no piece left, so a failure is reported after all the data that came
    // before it.
    if (t.finished || t.cancelled) {
        std::optional<std::string> error = t.cancelled ? std::nullopt : t.error;
        lock.unlock();
        forget(id);
        if (error) return done(fail(*error));
        return done(std::optional<std::string>());
    }
    // The mutex has been held since the look at the pieces, so none can slip in before the reader
    // is queued.
    t.readers.push_back(std::move(done));
}

Status HttpService::cancel(std::uint64_t id) {
    auto transfer = find(id);
    if (!transfer) return fail("invalid request id");
    Transfer& t = *transfer;
    std::deque<BodyCallback> readers;
    HeadCallback on_head;
    {
        std::lock_guard lock(t.mutex);
        t.cancelled = true;
        // The multi handle lives only while the transfer thread holds it
        // registered here; waking it under the lock keeps it from being
        // cleaned up in between.
        if (t.multi) curl_multi_wakeup(t.multi);
        readers.swap(t.readers);
        // Taking the callback here makes the transfer thread's later deliver_head do nothing.
        if (t.sent && !t.head_delivered) {
            t.head_delivered = true;
            on_head = std::move(t.on_head);
        }
        t.pieces.clear();
        t.buffered = 0;
    }
    t.space.notify_all();
    // Removed before the callbacks run, so a callback that uses the id again finds it unknown.
    forget(id);
    if (on_head) on_head(fail(REQUEST_CANCELLED));
    for (auto& reader : readers) reader(std::optional<std::string>());
    return {};
}

// A response shares its request's id, so giving up the body ends the whole transfer.
Status HttpService::cancel_body(std::uint64_t id) { return cancel(id); }

Status HttpService::save_cookies() {
    if (!m_config.cookie_jar) return {};
    CURL* easy = curl_easy_init();
    if (!easy) return fail("cookie jar: out of memory");
    curl_easy_setopt(easy, CURLOPT_SHARE, m_shared->share);
    curl_slist* cookies = nullptr;
    // The handle sees the common jar through the share. The list it returns is a copy, one line
    // per cookie in the format the constructor reads back, and must be freed here.
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
    std::string text = "# Netscape HTTP Cookie File\n";
    for (curl_slist* item = cookies; item; item = item->next) {
        text += item->data;
        text += "\n";
    }
    curl_slist_free_all(cookies);
    curl_easy_cleanup(easy);
    return write_file_atomically(*m_config.cookie_jar, text);
}

// Also counts requests not yet sent and finished ones whose body has not been read to the end.
std::size_t HttpService::live_requests() const {
    std::lock_guard lock(m_registry->mutex);
    return m_registry->transfers.size();
}

}  // namespace platform
