/*
 * Drives the HTTP service against a local server and checks what its callbacks deliver. A request
 * is created with a gate and gets an id, send delivers the head, and repeated reads deliver the
 * body until an empty optional marks its end. The helpers turn each callback into a blocking call
 * through a promise, with a time limit so that a lost answer fails the test instead of hanging it.
 * Several tests end by checking that no request is still held by the service.
 */
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "context/capability.hpp"
#include "native/scope/loopback_server.hpp"
#include "native/scope/scope_fixture.hpp"
#include "platform/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using platform::FetchHead;
using platform::FetchRequest;
using platform::HttpService;

// The gate the HTTP plugin uses: the capability's URL scope for fetch.
platform::UrlGate fetch_gate() {
    // Static, so the returned gate can still use it after this function has ended; the grants are
    // copied into the gate.
    static AccessAuthority authority;
    auto grants = *authority.resolve_grants("plugin:http|fetch", "main", "main", {true, "app://localhost"});
    return [grants](const std::string& url) -> Result<std::string> {
        auto checked = authority.check_url(grants, url);
        if (!checked) return fail(checked.error());
        // Answers with the URL taken from the check, not with the string that came in.
        return checked->request_target_url();
    };
}

// A promise takes one value, so a second answer to the same send would throw.
Result<FetchHead> send(HttpService& service, std::uint64_t id) {
    std::promise<Result<FetchHead>> promise;
    auto future = promise.get_future();
    service.send(id, [&promise](Result<FetchHead> head) { promise.set_value(std::move(head)); });
    // The text "no answer" tells a silent service apart from an error it reported itself.
    if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return future.get();
}

// There are three outcomes: an error, a piece of the body, or an empty optional at the end. The
// callback shares ownership of the promise, so an answer that comes after the wait is over still
// has somewhere to go.
Result<std::optional<std::string>> read(HttpService& service, std::uint64_t id) {
    auto promise = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
    auto future = promise->get_future();
    service.read_body(id, [promise](Result<std::optional<std::string>> piece) { promise->set_value(std::move(piece)); });
    if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
    return future.get();
}

// Reads to the end; bounded by the number of reads.
Result<std::string> read_all(HttpService& service, std::uint64_t id) {
    std::string body;
    for (int i = 0; i < 100000; ++i) {
        auto piece = read(service, id);
        if (!piece) return fail(piece.error());
        // Tests the inner optional, not the text: an empty piece would not end the loop.
        if (!*piece) return body;
        body += **piece;
    }
    return fail("endless body");
}

// Names are compared exactly, including case, and the first match wins. A missing header gives an
// empty string.
std::string header(const FetchHead& head, const std::string& name) {
    for (const auto& [key, value] : head.headers)
        if (key == name) return value;
    return {};
}

// Each test gets its own server. A service is a local of the test body, so it is gone before this
// member is destroyed.
class HttpServiceTest : public TempFolderTest {
protected:
    LoopbackServer m_server;
};

// Getting "first" while the response is still open shows that pieces are passed on as they arrive,
// not gathered until the end.
TEST_F(HttpServiceTest, StreamsPiecesBeforeTheResponseEnds) {
    ASSERT_TRUE(m_server.ok());
    HttpService service({});
    auto id = service.create({.url = m_server.url("/stall")}, fetch_gate());
    ASSERT_TRUE(id);
    auto head = send(service, *id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->status_text, "OK");
    EXPECT_EQ(header(*head, "Content-Type"), "text/plain");
    // The server holds the response open after its first piece.
    auto first = read(service, *id);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "first");
    // A read waiting for more is answered with the end when the page cancels.
    auto pending = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
    auto waiting = pending->get_future();
    // The read must be waiting before the cancel, since the test is about a read that has nothing
    // to deliver yet.
    service.read_body(*id, [pending](auto piece) { pending->set_value(std::move(piece)); });
    ASSERT_TRUE(service.cancel_body(*id));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto end = waiting.get();
    // Cancelling the body counts as its normal end, a success without a piece. Cancelling a send,
    // tested below, gives an error instead.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(service.live_requests(), 0u);
}

TEST_F(HttpServiceTest, ServerSentEventsArriveWhole) {
    ASSERT_TRUE(m_server.ok());
    HttpService service({});
    // This route sends no Content-Length, so the close of the connection is what ends the body.
    auto id = service.create({.url = m_server.url("/sse?n=50&gap_ms=1")}, fetch_gate());
    ASSERT_TRUE(id);
    auto head = send(service, *id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(header(*head, "Content-Type"), "text/event-stream");
    auto body = read_all(service, *id);
    ASSERT_TRUE(body) << body.error();
    // Searches the joined body, because one piece may hold part of an event or several. The comma
    // after the number keeps event 1 from being found in event 10.
    for (int i = 0; i < 50; ++i) EXPECT_NE(body->find("data: {\"i\":" + std::to_string(i) + ","), std::string::npos);
    EXPECT_EQ(service.live_requests(), 0u);
}

TEST_F(HttpServiceTest, RequestCarriesMethodHeadersAndBody) {
    ASSERT_TRUE(m_server.ok());
    HttpService service({});
    // The request differs on purpose from what must go out: the method is in lower case, the URL
    // has a fragment, the length is wrong and one header is empty. The server must see "POST", no
    // "#frag", the true length of 15 bytes for {"stream":true}, and X-Empty all the same.
    FetchRequest request{.method = "post", .url = m_server.url("/echo?x=1#frag"),
                         .headers = {{"Content-Type", "application/json"}, {"Content-Length", "999"}, {"X-Empty", ""}},
                         .body = std::string(R"({"stream":true})")};
    auto id = service.create(request, fetch_gate());
    ASSERT_TRUE(id);
    auto head = send(service, *id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->url, m_server.url("/echo?x=1"));
    auto body = read_all(service, *id);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with("POST /echo?x=1\n")) << *body;
    EXPECT_NE(body->find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(body->find("Content-Length: 15\r\n"), std::string::npos);  // the page's own length is not sent
    EXPECT_NE(body->find("X-Empty:"), std::string::npos);
    EXPECT_TRUE(body->ends_with(R"({"stream":true})"));
}

// All of these fail in create, so no id is handed out and no request is left behind. A line break
// in a value would start a new header, a space in the method would change the request line, and a
// data URL needs a comma before its data.
TEST_F(HttpServiceTest, RefusesRequestsThatCannotBeSentAsGiven) {
    HttpService service({});
    struct Case {
        const char* name;
        FetchRequest request;
    } cases[] = {
        {"header injection", {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "1\r\nHost: evil"}}}},
        {"bad header name", {.url = "http://127.0.0.1:1/", .headers = {{"X A", "1"}}}},
        {"bad method", {.method = "GET /x", .url = "http://127.0.0.1:1/"}},
        {"bad data url", {.url = "data:text/plain;base64"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(service.create(c.request, fetch_gate()));
    }
    EXPECT_EQ(service.live_requests(), 0u);
}

TEST_F(HttpServiceTest, RedirectsAreFollowedOnlyInsideTheScope) {
    ASSERT_TRUE(m_server.ok());
    // A second server on another loopback address, so a redirect that leaves the scope has a live
    // target and the lack of connections means something.
    LoopbackServer outside("127.0.0.2");
    ASSERT_TRUE(outside.ok());
    HttpService service({});
    // A 303 turns the POST into a GET, while a 307 keeps it. The https row has the same address
    // and port as the server and differs only in scheme. The last row ends at /redirect without a
    // target, whose empty Location leads nowhere new, until the limit on redirects is reached.
    struct Case {
        std::string url;
        std::string method;
        std::optional<std::string> error;  // else the echoed request line
        std::string echoed;
    } cases[] = {
        {m_server.url("/redirect?to=/echo"), "GET", std::nullopt, "GET /echo\n"},
        {m_server.url("/redirect?code=303&to=/echo"), "POST", std::nullopt, "GET /echo\n"},
        {m_server.url("/redirect?code=307&to=/echo"), "POST", std::nullopt, "POST /echo\n"},
        {m_server.url("/redirect?to=") + outside.url("/echo"),
         "GET",
         "url not allowed on the configured scope: " + outside.url("/echo"),
         {}},
        {m_server.url("/redirect?to=https://127.0.0.1:") + std::to_string(m_server.port()) + "/echo",
         "GET",
         "url not allowed on the configured scope: https://127.0.0.1:" + std::to_string(m_server.port()) + "/echo",
         {}},
        {m_server.url("/redirect?to=") + m_server.url("/redirect?to=/redirect"), "GET", "too many redirects", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto id = service.create({.method = c.method, .url = c.url, .body = c.method == "POST" ? std::optional<std::string>("b") : std::nullopt}, fetch_gate());
        // The first URL is in scope in every row, so create succeeds even where the redirect is
        // refused; that error comes with the send.
        ASSERT_TRUE(id);
        auto head = send(service, *id);
        if (c.error) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(head) << head.error();
        // The head names the URL that answered in the end, not the one requested.
        EXPECT_EQ(head->url, m_server.url("/echo"));
        auto body = read_all(service, *id);
        ASSERT_TRUE(body);
        EXPECT_TRUE(body->starts_with(c.echoed)) << *body;
    }
    // The refusal has to come before the connection: even one accepted and dropped would be
    // counted.
    EXPECT_EQ(outside.connections(), 0);
}

TEST_F(HttpServiceTest, CancelAnswersAPendingSendAtOnce) {
    ASSERT_TRUE(m_server.ok());
    HttpService service({});
    auto id = service.create({.url = m_server.url("/silent")}, fetch_gate());
    ASSERT_TRUE(id);
    std::promise<Result<FetchHead>> promise;
    auto future = promise.get_future();
    service.send(*id, [&promise](Result<FetchHead> head) { promise.set_value(std::move(head)); });
    // Waits up to two seconds (200 times 10 ms) for the connection, so that the cancel meets a
    // request already under way.
    for (int i = 0; i < 200 && m_server.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service.cancel(*id));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto head = future.get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), platform::REQUEST_CANCELLED);
    EXPECT_FALSE(service.cancel(*id));  // already forgotten
}

TEST_F(HttpServiceTest, FailuresReachTheCaller) {
    ASSERT_TRUE(m_server.ok());
    HttpService service({});
    int closed_port = 0;
    {
        // A server that is started and destroyed again yields a port on which nothing should be
        // listening any more.
        LoopbackServer gone;
        closed_port = gone.port();
    }
    auto refused = service.create({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, fetch_gate());
    ASSERT_TRUE(refused);
    auto head = send(service, *refused);
    ASSERT_FALSE(head);
    EXPECT_FALSE(head.error().empty());
    // A failed send forgets the request by itself, without a cancel.
    EXPECT_EQ(service.live_requests(), 0u);

    auto missing = service.create({.url = m_server.url("/status?code=404")}, fetch_gate());
    auto not_found = send(service, *missing);
    ASSERT_TRUE(not_found);  // an HTTP error status is a response, not a failure
    EXPECT_EQ(not_found->status, 404);
    // The empty body gives "", while "?" would stand for a failed read.
    EXPECT_EQ(read_all(service, *missing).value_or("?"), "");

    EXPECT_EQ(send(service, 9999).error(), "invalid request id");
    auto twice = service.create({.url = m_server.url("/echo")}, fetch_gate());
    ASSERT_TRUE(send(service, *twice));
    // The body has not been read, so the request is still known and the error differs from that of
    // an unknown id.
    EXPECT_EQ(send(service, *twice).error(), "request already sent");
}

TEST_F(HttpServiceTest, LargeBodiesPassThroughTheBoundedBuffer) {
    ASSERT_TRUE(m_server.ok());
    // The buffer holds 65,536 bytes and the body has 6,000,000, about 92 times as many. The
    // transfer can only finish if reading makes room for more, and the exact size shows that
    // nothing was dropped.
    HttpService service({.max_buffered_bytes = 64 * 1024});
    auto id = service.create({.url = m_server.url("/bytes?n=6000000")}, fetch_gate());
    ASSERT_TRUE(send(service, *id));
    auto body = read_all(service, *id);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 6000000u);
}

// No server is involved, yet the order of calls is the same as for a network request. Without a
// type the standard default applies, and "%20" is decoded to a space. The header name is in lower
// case here.
TEST_F(HttpServiceTest, DataUrlsAnswerFromTheirOwnText) {
    HttpService service({});
    struct Case {
        const char* url;
        const char* type;
        const char* body;
    } cases[] = {
        {"data:text/plain;base64,aGVsbG8=", "text/plain", "hello"},
        {"data:,a%20b", "text/plain;charset=US-ASCII", "a b"},
        {"data:application/json,{}", "application/json", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto id = service.create({.url = c.url}, fetch_gate());
        ASSERT_TRUE(id);
        auto head = send(service, *id);
        ASSERT_TRUE(head);
        EXPECT_EQ(header(*head, "content-type"), c.type);
        EXPECT_EQ(read_all(service, *id).value_or("?"), c.body);
    }
}

TEST_F(HttpServiceTest, CookiesAreSavedAndRestored) {
    ASSERT_TRUE(m_server.ok());
    std::filesystem::path jar = m_root / "local/.cookies";
    {
        HttpService service({.cookie_jar = jar});
        auto id = service.create({.url = m_server.url("/set-cookie")}, fetch_gate());
        ASSERT_TRUE(send(service, *id));
        ASSERT_TRUE(read_all(service, *id));
        ASSERT_TRUE(service.save_cookies());
    }
    ASSERT_TRUE(std::filesystem::exists(jar));
    HttpService restored({.cookie_jar = jar});
    auto id = restored.create({.url = m_server.url("/echo")}, fetch_gate());
    ASSERT_TRUE(send(restored, *id));
    auto body = read_all(restored, *id);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("Cookie: session=abc"), std::string::npos) << *body;
}

}  // namespace
