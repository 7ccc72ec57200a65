/*
 * Translates the fetch commands into calls on the HTTP service and its results back into JSON
 * text. fetch decodes the arguments, checks scheme and grants, and registers a request whose id
 * the later commands pass as rid. Sending and body reading answer from service callbacks, the
 * other commands before run_http_command returns. Refusals go through the same responder as
 * successes.
 */
#include "context/http_commands.hpp"

#include "context/command_args.hpp"

using namespace command_args;

namespace {

Result<platform::FetchRequest> decode_fetch(const nlohmann::json& args) {
    const auto& config = member(args, "clientConfig");
    if (!config.is_object()) return fail(invalid_args("clientConfig", "fetch", "expected an object"));
    platform::FetchRequest request;
    auto url = required_string(config, "url", "fetch");
    if (!url) return fail(invalid_args("clientConfig", "fetch", "missing url"));
    request.url = *url;
    if (auto method = optional_string(config, "method")) request.method = *method;
    const auto& headers = member(config, "headers");
    if (!headers.is_null()) {
        if (!headers.is_array()) return fail(invalid_args("clientConfig", "fetch", "headers must be a list of pairs"));
        for (const auto& pair : headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return fail(invalid_args("clientConfig", "fetch", "headers must be a list of pairs"));
            request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    if (auto data = optional_string(config, "data")) request.body = *data;
    // Read after data, so when both are given the decoded bytes replace the text.
    if (auto data = optional_string(config, "dataBase64")) {
        auto bytes = base64_decode(*data);
        if (!bytes) return fail(invalid_args("clientConfig", "fetch", "dataBase64 is not base64"));
        request.body = *bytes;
    }
    const auto& timeout = member(config, "connectTimeout");
    // Accepts a positive count whether it was stored as signed or unsigned; a negative, fractional
    // or textual value is ignored and the request keeps its own default.
    if (timeout.is_number_unsigned() || (timeout.is_number_integer() && timeout.get<std::int64_t>() > 0))
        request.connect_timeout = std::chrono::milliseconds(timeout.get<std::uint64_t>());
    return request;
}

std::string encode_head(const platform::FetchHead& head, std::uint64_t rid) {
    nlohmann::ordered_json answer;
    answer["status"] = head.status;
    answer["statusText"] = head.status_text;
    answer["url"] = head.url;
    // Starting as an array makes a head without headers encode as [] instead of null; each pair
    // becomes a two-element array.
    auto headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : head.headers) headers.push_back({name, value});
    answer["headers"] = std::move(headers);
    answer["rid"] = rid;
    // Status texts and header values may hold bytes that are not UTF-8; the replace handler
    // substitutes them, where the default one would throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The names here must match the branches of run_http_command: one listed without a branch ends in
// the not-found answer there.
bool is_http_command(std::string_view command) {
    for (const char* known : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"})
        if (command == known) return true;
    return false;
}

void run_http_command(std::string_view command, const nlohmann::json& args, const std::vector<CommandGrant>& grants,
                      const AccessAuthority& authority, platform::HttpService& service, HttpResponder respond) {
    if (command == "fetch") {
        auto request = decode_fetch(args);
        if (!request) return respond(fail(request.error()));
        auto scheme = url_scheme(request->url);
        if (!scheme) return respond(fail(url_refusal(request->url)));
        if (*scheme != "data" && *scheme != "http" && *scheme != "https")
            return respond(fail("scheme " + *scheme + " not supported"));
        if (*scheme != "data") {
            // Refused before anything connects.
            if (auto checked = authority.check_url(grants, request->url); !checked) return respond(fail(checked.error()));
        }
        const AccessAuthority* scope = &authority;
        // The gate may outlive this call: it holds its own copy of the grants but only a pointer
        // to the authority, which must therefore live as long as the service may use the gate. It
        // hands back the request target of the checked URL, not the string it was given.
        platform::UrlGate gate = [scope, grants](const std::string& url) -> Result<std::string> {
            auto checked = scope->check_url(grants, url);
            if (!checked) return fail(checked.error());
            return checked->request_target_url();
        };
        auto id = service.create(std::move(*request), std::move(gate));
        if (!id) return respond(fail(id.error()));
        return respond(std::to_string(*id));
    }
    auto rid = required_id(args, "rid", command);
    if (!rid) return respond(fail(rid.error()));
    if (command == "fetch_send") {
        std::uint64_t id = *rid;
        // The callback may run after this function has returned, so it copies the responder and
        // the id.
        return service.send(id, [respond, id](Result<platform::FetchHead> head) {
            if (!head) return respond(fail(head.error()));
            respond(encode_head(*head, id));
        });
    }
    if (command == "fetch_read_body") {
        return service.read_body(*rid, [respond](Result<std::optional<std::string>> piece) {
            if (!piece) return respond(fail(piece.error()));
            // Failure, end of body and a piece are separate outcomes: an empty optional answers
            // null, while an empty piece would answer an empty JSON string. Base64 text needs no
            // JSON escaping.
            if (!*piece) return respond(std::string("null"));
            respond("\"" + base64_encode(**piece) + "\"");
        });
    }
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        auto done = command == "fetch_cancel" ? service.cancel(*rid) : service.cancel_body(*rid);
        // A request that already ended has nothing left to cancel.
        (void)done;
        return respond(std::string("null"));
    }
    respond(fail("Command " + std::string(command) + " not found"));
}
