#pragma once
// The HTTP plugin's commands over the fetch service, without the window.
//
// Argument shapes (what ui/src/shell/http.js sends):
//   fetch              {clientConfig: {method, url, headers: [[name, value]...],
//                        data?: text, dataBase64?: base64, connectTimeout?: ms}} -> request id
//   fetch_send         {rid} -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body    {rid} -> the next piece of the body as base64, or null at the end
//   fetch_cancel       {rid} -> null
//   fetch_cancel_body  {rid} -> null
// The URL of fetch is checked against the capability's URL scope of the
// call's grants before anything is registered; every redirect target is
// checked again by the service before it is reached.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/capability.hpp"
#include "platform/http_client.hpp"
#include "util/result.hpp"

using HttpResponder = std::function<void(Result<std::string>)>;

bool is_http_command(std::string_view command);
// Runs one command and answers exactly once, possibly later, from any thread.
void run_http_command(std::string_view command, const nlohmann::json& args, const std::vector<CommandGrant>& grants,
                      const AccessAuthority& authority, platform::HttpService& service, HttpResponder respond);
