// The document flow through vantor-harness as a real child process: bind,
// import (miss), import again (hit), change the DOCX, delete it, recover.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/docx_builder.hpp"
#include "temp_dir.hpp"

namespace {

using namespace docs_test;
using json = nlohmann::ordered_json;

class HarnessProcess {
public:
    explicit HarnessProcess(const std::string& data_home) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string harness = std::string(VANTOR_BINARY_DIR) + "/vantor-harness";
        std::string data = "XDG_DATA_HOME=" + data_home + "/data";
        std::string config = "XDG_CONFIG_HOME=" + data_home + "/config";
        std::string home = "HOME=" + data_home;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            char* argv[] = {harness.data(), nullptr};
            char* envp[] = {data.data(), config.data(), home.data(), nullptr};
            ::execve(harness.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~HarnessProcess() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // Sends one request and answers its one answer line (30 s at most).
    json request(json line) {
        line["id"] = ++m_id;
        std::string text = line.dump() + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return json();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                json answer = json::parse(m_buffer.substr(0, newline));
                m_buffer.erase(0, newline + 1);
                if (answer.contains("id") && answer["id"] == m_id) return answer;
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return json();
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return json();
            char chunk[65536];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0) return json();
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    json call(const std::string& command, json args) { return request({{"cmd", command}, {"args", std::move(args)}}); }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_id = 0;
    std::string m_buffer;
};

TEST(DocumentHarnessFlow, BindImportHitChangeDeleteRecover) {
    TempDir tmp;
    std::string folder = tmp / "fonti";
    std::string docx = folder + "/verbale.docx";
    fs::create_directories(folder);
    write_file(docx, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Verbale della riunione"))));
    HarnessProcess harness(tmp.path());

    EXPECT_EQ(harness.request({{"grant", folder}, {"recursive", true}})["ok"], true);
    json args = {{"sourceId", "k-1700000000000-abc123"}, {"folderPath", folder}};
    auto bound = harness.call("bind_orlume_source_folder", args);
    ASSERT_TRUE(bound.contains("ok")) << bound.dump();
    EXPECT_EQ(bound["ok"]["folderPath"], folder);

    json import_args = {{"path", docx}, {"sourceId", "k-1700000000000-abc123"}};
    auto miss = harness.call("import_docx_for_orlume", import_args);
    ASSERT_TRUE(miss.contains("ok")) << miss.dump();
    EXPECT_EQ(miss["ok"]["cacheHit"], false);
    EXPECT_EQ(miss["ok"]["text"], "Verbale della riunione");
    std::string cached = miss["ok"]["cachedTextPath"];
    EXPECT_TRUE(cached.starts_with(tmp.path() + "/data/app.pexa.local/orlume-cache/v1/")) << cached;

    auto hit = harness.call("import_docx_for_orlume", import_args);
    ASSERT_TRUE(hit.contains("ok")) << hit.dump();
    EXPECT_EQ(hit["ok"]["cacheHit"], true);
    EXPECT_EQ(hit["ok"]["documentId"], miss["ok"]["documentId"]);

    write_file(docx, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Verbale corretto"))));
    auto changed = harness.call("import_docx_for_orlume", import_args);
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_EQ(changed["ok"]["cacheHit"], false);
    EXPECT_EQ(changed["ok"]["documentId"], miss["ok"]["documentId"]);
    EXPECT_NE(changed["ok"]["originalSha256"], miss["ok"]["originalSha256"]);

    auto listed = harness.call("list_registered_docx_for_orlume", args);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["originalSha256"], changed["ok"]["originalSha256"]);

    fs::remove(docx);
    auto recovered = harness.call("recover_registered_docx_for_orlume", args);
    ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
    ASSERT_EQ(recovered["ok"].size(), 1u);
    EXPECT_EQ(recovered["ok"][0]["text"], "Verbale corretto");
    EXPECT_TRUE(recovered["ok"][0]["cacheError"].is_null());
    EXPECT_EQ(recovered["ok"][0]["originalStatus"], "missing");

    auto outside = harness.call("import_docx_for_orlume", {{"path", tmp / "altro.docx"}, {"sourceId", "k-1"}});
    EXPECT_EQ(outside["err"], "Documento fuori dalle cartelle autorizzate");
}

}  // namespace
