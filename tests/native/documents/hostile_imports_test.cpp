// Imports under attack and under load: hostile archives through a real
// harness process (with its peak memory), two imports of one file at once,
// writers killed mid-import, and a file edited many times.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "documents/docx_import.hpp"
#include "documents/folder_binding.hpp"
#include "documents/paths.hpp"
#include "documents/registered_documents.hpp"
#include "documents/registry.hpp"
#include "documents/text_cache.hpp"
#include "fixtures/docx_builder.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace docs_test;
using fixtures::build_docx;
using fixtures::paragraph;
using fixtures::wrap_body;

// Sets a file's or folder's modification time `age` into the past.
void age_by(const std::string& path, std::chrono::seconds age) {
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    ::clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec -= age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names_starting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : names_in(folder))
        if (name.starts_with(prefix)) found.push_back(name);
    return found;
}

// An archive whose index lists 1,200,001 parts in 63.6 MB, and a 33 KB
// archive whose 32 MiB XML part is one run of raw U+0001, through the import
// command of a real process: both refused, and the process's peak memory
// stays near the one DOCX it has to read.
TEST(HostileImports, RefusedWithinMemory) {
    TempDir tmp;
    std::string folder = tmp / "fonti";
    fs::create_directories(folder);
    write_file(folder + "/indice.docx", fixtures::wide_zip(1'200'001, wrap_body(paragraph("indice"))));
    ASSERT_GT(fs::file_size(folder + "/indice.docx"), 63'000'000u);
    {
        std::string xml = wrap_body(paragraph(std::string((32u << 20) - 300, '\x01')));
        write_file(folder + "/controlli.docx", fixtures::build_zip({{"word/document.xml", xml}}));
    }
    ASSERT_LT(fs::file_size(folder + "/controlli.docx"), 100'000u);

    HarnessProcess harness(tmp.path());
    ASSERT_EQ(harness.request({{"grant", folder}, {"recursive", true}})["ok"], true);
    auto bound = harness.call("bind_orlume_source_folder", {{"sourceId", "k-1"}, {"folderPath", folder}});
    ASSERT_TRUE(bound.contains("ok")) << bound.dump();
    struct Case {
        const char* file;
        std::string expected;  // prefix
    };
    const Case cases[] = {
        {"/indice.docx", "Indice dell'archivio DOCX troppo grande"},
        {"/controlli.docx", "Errore XML: carattere U+0001 non consentito alla posizione "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto answer = harness.call("import_docx_for_orlume", {{"path", folder + c.file}, {"sourceId", "k-1"}});
        ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 200);
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.expected)) << answer["err"];
    }
    std::uint64_t peak = harness.finish();
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 100'000'000u) << "peak resident memory of the harness";
}

class ConcurrentImports : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root = tmp / "orlume-cache";
    std::string outer = tmp / "fonte";
    std::string inner = outer + "/sotto";
    std::string path = inner + "/relazione.docx";

    void SetUp() override {
        fs::create_directories(inner);
        ASSERT_TRUE(bind_source_folder(root, "k-outer", outer).has_value());
        ASSERT_TRUE(bind_source_folder(root, "k-inner", inner).has_value());
    }
    void write_version(int version) {
        write_file(path, build_docx(wrap_body(paragraph("Versione " + std::to_string(version)))));
    }
    // The cache entries (not staging or backup folders) of the file's path.
    std::vector<std::string> entries() {
        std::vector<std::string> found;
        for (const auto& name : names_in(cache_path_folder(root, path)))
            if (is_cache_entry_name(name)) found.push_back(name);
        return found;
    }
};

// Two imports of a changing file at the same moment, a hundred times over,
// by two sources that both cover it (a folder and its subfolder) and by one
// source twice: whichever commits last, both succeed, and each record's
// cached text reads back.
TEST_F(ConcurrentImports, TwoAtOnceNeverFail) {
    struct Case {
        const char* name;
        std::string first, second;  // source ids
    };
    const Case cases[] = {{"overlapping sources", "k-outer", "k-inner"}, {"one source twice", "k-outer", "k-outer"}};
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 100; ++round) {
            write_version(++version);
            std::barrier start(2);
            Result<DocxImportResult> answers[2];
            auto run = [&](int i, const std::string& source) {
                start.arrive_and_wait();
                answers[i] = run_docx_import(root, source, path);
            };
            std::thread a(run, 0, c.first), b(run, 1, c.second);
            a.join();
            b.join();
            for (const auto& answer : answers) {
                ASSERT_TRUE(answer.has_value()) << "round " << round << ": " << answer.error();
                EXPECT_EQ(answer->text, "Versione " + std::to_string(version));
            }
        }
        for (const std::string& source : {c.first, c.second}) {
            auto recovered = recover_registered_documents(root, source, source == "k-inner" ? inner : outer);
            ASSERT_TRUE(recovered.has_value()) << recovered.error();
            ASSERT_EQ(recovered->size(), 1u);
            EXPECT_EQ(recovered->at(0).text.value_or(recovered->at(0).cache_error.value_or("")),
                      "Versione " + std::to_string(version));
        }
        EXPECT_EQ(names_starting(cache_path_folder(root, path), ".tmp-"), std::vector<std::string>{});
        // The last version, and (after the second case) the one the inner
        // source imported last in the first case.
        std::set<std::string> referenced;
        for (const auto& [source, folder] : {std::pair{"k-outer", outer}, std::pair{"k-inner", inner}})
            for (const auto& record : resolve_bound_folder_records(root, source, folder).value())
                referenced.insert(std::string(docpath::file_name(docpath::parent(record.cachedTextPath))));
        EXPECT_EQ(entries(), std::vector<std::string>(referenced.begin(), referenced.end()));
    }
}

// A file edited and imported fifty times keeps only the entries that some
// record refers to: the last version for the source that follows it, and
// the version that another source imported once and never again.
TEST_F(ConcurrentImports, EditedFileKeepsOnlyReferencedEntries) {
    std::string kept_by_inner;
    for (int version = 1; version <= 50; ++version) {
        write_version(version);
        auto answer = run_docx_import(root, "k-outer", path);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (version == 10) {
            auto other = run_docx_import(root, "k-inner", path);
            ASSERT_TRUE(other.has_value()) << other.error();
            kept_by_inner = docpath::file_name(docpath::parent(other->cachedTextPath));
        }
        EXPECT_LE(entries().size(), 2u) << "version " << version;
    }
    auto last = run_docx_import(root, "k-outer", path);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_TRUE(last->cacheHit);
    std::vector<std::string> expected = {kept_by_inner, std::string(docpath::file_name(docpath::parent(last->cachedTextPath)))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    auto inner_docs = recover_registered_documents(root, "k-inner", inner);
    ASSERT_TRUE(inner_docs.has_value()) << inner_docs.error();
    ASSERT_EQ(inner_docs->size(), 1u);
    EXPECT_EQ(inner_docs->at(0).text.value_or(""), "Versione 10") << "the older entry still read by its record";
}

// Writers killed at each step that leaves something behind; then, with the
// staging folders made old, the next write removes every leftover, restores
// the record whose only copy was its backup, and leaves alone the staging
// folder of a writer that is alive (stopped mid-commit, then let go on).
TEST_F(ConcurrentImports, LeftoversOfCrashedWritersGoLiveWritersStay) {
    write_version(1);
    ASSERT_TRUE(run_docx_import(root, "k-outer", path).has_value());
    ASSERT_TRUE(run_docx_import(root, "k-inner", path).has_value());
    struct Kill {
        const char* name;
        platform::FileOp op;
        std::string path_part;
    };
    // The last one leaves the record's backup as its only copy for the next write.
    const Kill kills[] = {
        {"staging folder half written", platform::FileOp::Write, "metadata.json"},
        {"staging folder complete", platform::FileOp::Rename, "/.tmp-"},
        {"temporary record written", platform::FileOp::Sync, ".part"},
        {"backup beside the new record", platform::FileOp::RemoveFile, ".backup-"},
        {"record moved aside", platform::FileOp::Rename, ".part"},
    };
    int version = 1;
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.name);
        write_version(++version);
        int status = in_child([&] {
            platform::set_fault_injector([&](platform::FileOp op, const std::string& at) {
                if (op == kill.op && at.find(kill.path_part) != std::string::npos) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            (void)run_docx_import(root, "k-outer", path);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    std::string path_folder = cache_path_folder(root, path);
    std::string registry = registry_dir(root);
    auto crashed_staging = names_starting(path_folder, ".tmp-");
    ASSERT_EQ(crashed_staging.size(), 2u);
    ASSERT_FALSE(names_starting(registry, ".tmp-").empty());
    ASSERT_FALSE(names_starting(registry, ".backup-").empty());

    // A live writer: stopped right after its staging folder holds its text.
    write_version(++version);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t live = ::fork();
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{live};
    if (live == 0) {
        platform::set_fault_injector([&](platform::FileOp op, const std::string& at) {
            if (op == platform::FileOp::Write && at.ends_with("/metadata.json") && at.find("/.tmp-") != std::string::npos) {
                (void)!::write(ready[1], "x", 1);
                ::raise(SIGSTOP);
            }
            return 0;
        });
        ::_exit(run_docx_import(root, "k-inner", path).has_value() ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto live_staging = names_starting(path_folder, ".tmp-");
    ASSERT_EQ(live_staging.size(), crashed_staging.size() + 1);
    // The crashed writers' folders were left long ago.
    for (const auto& name : crashed_staging) age_by(path_folder + "/" + name, std::chrono::hours(2));

    // The next write: a new version through the other source.
    write_version(++version);
    auto next = run_docx_import(root, "k-outer", path);
    ASSERT_TRUE(next.has_value()) << next.error();
    auto left = names_starting(path_folder, ".tmp-");
    ASSERT_EQ(left.size(), 1u) << "only the live writer's staging folder stays";
    EXPECT_EQ(std::count(crashed_staging.begin(), crashed_staging.end(), left[0]), 0);
    EXPECT_EQ(names_starting(registry, ".tmp-"), std::vector<std::string>{});
    EXPECT_EQ(names_starting(registry, ".backup-"), std::vector<std::string>{});
    EXPECT_EQ(names_starting(path_folder, ".corrupt-"), std::vector<std::string>{});

    ::kill(live, SIGCONT);
    int status = 0;
    ::waitpid(live, &status, 0);
    live = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live writer completes its import";
    EXPECT_EQ(names_starting(path_folder, ".tmp-"), std::vector<std::string>{});
    for (const auto& [source, folder] : {std::pair{"k-outer", outer}, std::pair{"k-inner", inner}}) {
        auto docs = recover_registered_documents(root, source, folder);
        ASSERT_TRUE(docs.has_value()) << docs.error();
        ASSERT_EQ(docs->size(), 1u);
        EXPECT_TRUE(docs->at(0).text.has_value()) << docs->at(0).cache_error.value_or("");
    }
}

}  // namespace
