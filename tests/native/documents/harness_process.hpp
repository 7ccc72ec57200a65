/*
 * Runs the harness with its standard input and output on two pipes, and with its data, config and
 * home folders under a folder the caller gives. request() numbers a line, writes it and gathers
 * output in m_buffer until the answer with that number arrives; call() puts a command into the
 * same form. A failed write or read, or a timeout, gives a null JSON value. finish() lets the
 * process end by itself and must be the last use, while the destructor kills a process that is
 * still there.
 */
#pragma once
// vantor-harness as a real child process, spoken to in JSON lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace docs_test {

class HarnessProcess {
public:
    explicit HarnessProcess(const std::string& data_home) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the harness, while the dup2 copies on 0
        // and 1 survive the exec. Otherwise the harness would hold a write end of its own input
        // and never see it end when finish() closes m_in.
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
            // These three variables are the whole environment, so nothing set for the test run
            // reaches the harness.
            char* envp[] = {data.data(), config.data(), home.data(), nullptr};
            ::execve(harness.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // As the parent has closed the child's ends, read() on m_out reports the end of the stream
        // once the harness exits.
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

    // Ends the input, waits for the harness to end, and answers its peak
    // resident memory in bytes (0 when it could not be had).
    std::uint64_t finish() {
        ::close(m_in);
        // Keeps the destructor from closing this number again, which could by then belong to
        // another file.
        m_in = -1;
        int status = 0;
        struct rusage usage {};
        if (::wait4(m_pid, &status, 0, &usage) != m_pid) return 0;
        // The child is reaped and its pid may be reused, so the destructor must not signal it.
        m_pid = -1;
        // Linux gives ru_maxrss in KiB: 2048 becomes 2,097,152 bytes.
        return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    }

    // Sends one request and answers its one answer line (30 s at most).
    nlohmann::ordered_json request(nlohmann::ordered_json line) {
        line["id"] = ++m_id;
        std::string text = line.dump() + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nlohmann::ordered_json();
        // One deadline for the whole request, so lines with other ids do not extend it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // The buffer is searched before polling, because one read can bring several lines or
            // only part of one.
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                nlohmann::ordered_json answer = nlohmann::ordered_json::parse(m_buffer.substr(0, newline));
                m_buffer.erase(0, newline + 1);
                // A line with another id is dropped, such as the late answer to a request that had
                // timed out.
                if (answer.contains("id") && answer["id"] == m_id) return answer;
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nlohmann::ordered_json();
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nlohmann::ordered_json();
            char chunk[65536];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0) return nlohmann::ordered_json();
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    nlohmann::ordered_json call(const std::string& command, nlohmann::ordered_json args) { return request({{"cmd", command}, {"args", std::move(args)}}); }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_id = 0;
    std::string m_buffer;
};

}  // namespace docs_test
