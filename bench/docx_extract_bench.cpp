// Prints the speed and peak memory of the DOCX extraction for document.xml
// parts of about 1, 8 and 30 MB. Each size runs in a child process of its
// own (a fresh exec), which reads the DOCX from a file and extracts it; the
// peak is its high-water mark above what the process held before the read.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "documents/docx_extract.hpp"
#include "fixtures/docx_builder.hpp"

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Body text with runs, tabs, references, and a table every 50 paragraphs.
std::string make_xml(std::size_t target) {
    std::string inner;
    inner.reserve(target + 4096);
    std::size_t n = 0;
    while (inner.size() < target) {
        if (++n % 50 == 0) {
            inner += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cella a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cella "
                     "b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
        }
        inner += "<w:p><w:pPr><w:pStyle w:val=\"Normale\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">"
                 "Il contratto di fornitura &amp; servizi decorre dal primo giorno del mese, salvo diversa "
                 "indicazione.</w:t></w:r><w:r><w:tab/><w:t>Articolo &#8364; 12 – clausola è valida.</w:t></w:r></w:p>";
    }
    return fixtures::wrap_body(inner);
}

// Runs in a fresh process (see main): reads the DOCX, extracts, prints.
int measure(const char* docx_path, std::size_t megabytes, std::size_t xml_size) {
    long baseline_kib = status_kib("VmHWM:");
    std::ifstream in(docx_path, std::ios::binary);
    std::string docx((std::istreambuf_iterator<char>(in)), {});
    auto start = std::chrono::steady_clock::now();
    auto text = extract_docx_text(docx);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak_kib = status_kib("VmHWM:");
    if (!text) {
        std::printf("%3zu MB: failed: %s\n", megabytes, text.error().c_str());
        return 1;
    }
    double mb = static_cast<double>(xml_size) / 1e6;
    double used_mb = static_cast<double>(peak_kib - baseline_kib) * 1024 / 1e6;
    double budget_mb = 3.0 * static_cast<double>(docx.size() + xml_size) / 1e6;
    std::printf("%3zu MB document.xml (%.1f MB; DOCX %.2f MB; text %.1f MB): %.3f s = %.0f MB/s of XML; "
                "peak memory %.1f MB above the process baseline (budget 3x DOCX+XML = %.1f MB)\n",
                megabytes, mb, static_cast<double>(docx.size()) / 1e6, static_cast<double>(text->size()) / 1e6,
                seconds, mb / seconds, used_mb, budget_mb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--one")
        return measure(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    for (std::size_t megabytes : {1, 8, 30}) {
        std::string xml = make_xml(megabytes * 1'000'000);
        std::string docx = fixtures::build_docx(xml);
        std::string path = "/tmp/vantor-docx-bench-" + std::to_string(::getpid()) + ".docx";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(docx.data(), static_cast<std::streamsize>(docx.size()));
        }
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string mb = std::to_string(megabytes), size = std::to_string(xml.size());
            ::execl("/proc/self/exe", argv[0], "--one", path.c_str(), mb.c_str(), size.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::unlink(path.c_str());
    }
    return 0;
}
