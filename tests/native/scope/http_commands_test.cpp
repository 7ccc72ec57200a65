/*
 * Runs the HTTP plugin's commands with JSON arguments, through the same entry point for all of
 * them, against a real service and a local server. The fetch command answers with a resource id,
 * and the later commands use that id to send, read and cancel. The service is shared by the calls
 * of one test, which is what keeps the id valid between them.
 */
#include <future>

#include <gtest/gtest.h>

#include "context/http_commands.hpp"
#include "native/scope/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;

class HttpCommandsTest : public ::testing::Test {
protected:
    // The command name and the grant key are separate, so a call to a command other than fetch
    // must pass its own key as well.
    Result<nlohmann::json> call(const std::string& command, nlohmann::json args,
                                const std::string& key = "plugin:http|fetch") {
        auto grants = m_authority.resolve_grants(key, "main", "main", {true, "app://localhost"});
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        // A key that resolves to nothing gives an empty list of grants, so the command itself has
        // to answer for it.
        run_http_command(command, args, grants.value_or(std::vector<CommandGrant>{}), m_authority, m_service,
                         [promise](Result<std::string> answer) { promise->set_value(std::move(answer)); });
        if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
        auto answer = future.get();
        if (!answer) return fail(answer.error());
        return nlohmann::json::parse(*answer);
    }

    AccessAuthority m_authority;
    platform::HttpService m_service{{}};
    LoopbackServer m_server;
};

TEST_F(HttpCommandsTest, FetchFamilyStreamsBase64Pieces) {
    ASSERT_TRUE(m_server.ok());
    // The headers travel as a list of [name, value] pairs. json::array is spelled out because
    // nlohmann would read nested braces that start with a string as an object.
    auto rid = call("fetch", {{"clientConfig",
                               {{"method", "POST"},
                                {"url", m_server.url("/echo")},
                                {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})})},
                                {"data", "{\"a\":1}"}}}});
    ASSERT_TRUE(rid) << rid.error();
    auto head = call("fetch_send", {{"rid", *rid}}, "plugin:http|fetch_send");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ((*head)["status"], 200);
    EXPECT_EQ((*head)["url"], m_server.url("/echo"));
    EXPECT_EQ((*head)["rid"], *rid);
    EXPECT_NE((*head)["headers"].dump().find(R"(["X-Echo","yes"])"), std::string::npos);
    std::string body;
    // Bounded, so a body that never reports its end cannot hang the test; a null piece is the end.
    for (int i = 0; i < 100; ++i) {
        auto piece = call("fetch_read_body", {{"rid", *rid}}, "plugin:http|fetch_read_body");
        ASSERT_TRUE(piece) << piece.error();
        if (piece->is_null()) break;
        body += piece->get<std::string>();  // base64 of each piece; one piece here
    }
    EXPECT_FALSE(body.empty());
    // The body has already ended here, and cancelling still succeeds with null.
    EXPECT_EQ(call("fetch_cancel", {{"rid", *rid}}, "plugin:http|fetch_cancel").value(), nullptr);
}

TEST_F(HttpCommandsTest, RefusesOutsideTheScopeBeforeAnyConnection) {
    LoopbackServer other("127.0.0.2");
    ASSERT_TRUE(other.ok());
    // The first three rows are refused by scope: another loopback address, the IPv6 loopback and
    // https. The ftp row fails on its scheme, with a text of its own.
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {other.url("/"), "url not allowed on the configured scope: " + other.url("/")},
        {"http://[::1]:8080/", "url not allowed on the configured scope: http://[::1]:8080/"},
        {"https://127.0.0.1:8080/health", "url not allowed on the configured scope: https://127.0.0.1:8080/health"},
        {"ftp://127.0.0.1/x", "scheme ftp not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto rid = call("fetch", {{"clientConfig", {{"url", c.url}}}});
        ASSERT_FALSE(rid);
        EXPECT_EQ(rid.error(), c.error);
    }
    // Both the connection count and the live requests must be zero: the refusal comes before
    // anything is opened or stored.
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(m_service.live_requests(), 0u);
    // Arguments of the wrong type are reported by name, before any URL or id is looked at.
    EXPECT_EQ(call("fetch", {{"clientConfig", 1}}).error(), "invalid args `clientConfig` for command `fetch`: expected an object");
    EXPECT_EQ(call("fetch_send", {{"rid", "x"}}, "plugin:http|fetch_send").error(),
              "invalid args `rid` for command `fetch_send`: expected a resource id");
}

}  // namespace
