#pragma once
// A plain HTTP request to a loopback server, for tests that talk to the fake
// llama-server directly.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace runtime_test {

struct HttpAnswer {
    long status = 0;  // 0 when no answer came
    std::string body;
};

inline size_t append_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET, or a POST of a JSON body that asks for server-sent events. With
// `keep`, the request goes through that handle, which keeps its connection
// open after the answer until the caller cleans it up.
inline HttpAnswer http(const std::string& url, const std::optional<std::string>& post_body = std::nullopt,
                       CURL* keep = nullptr) {
    HttpAnswer answer;
    CURL* curl = keep ? keep : curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A safety limit only: a streamed answer of the real server on a busy
    // machine may take a minute (seen: 24 tokens still coming after 20 s).
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 180000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_slist* headers = nullptr;
    if (post_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: text/event-stream");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    }
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    if (!keep) curl_easy_cleanup(curl);
    return answer;
}

}  // namespace runtime_test
