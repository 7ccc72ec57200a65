/*
 * Checks that commands dispatched by name give exact answers, and that the helpers for system
 * diagnostics and whitespace trimming handle odd input. Harness wires an AppHandle to its own
 * pools, runtime and file scope, and its call method turns the dispatcher's callback into a
 * blocking result. The dispatcher tests go through that method and compare the answers as text or
 * parsed JSON. The diagnostics and trimming tests call plain functions and need no handle.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "context/file_scope.hpp"
#include "model_runtime.hpp"
#include "util/text.hpp"

namespace {

struct Harness {
    // The handle below keeps raw pointers to these members. They are declared before it, so they
    // are destroyed after it, and a copied Harness would still point into the old one.
    ThreadPool tasks{"test-task", 2};
    ThreadPool blocking{"test-blocking", 2};
    ManagedRuntime runtime;
    FileScope scope;
    AppHandle app;
    Harness() {
        app.tasks = &tasks;
        app.blocking = &blocking;
        app.runtime = &runtime;
        app.file_scope = &scope;
        app.emit = [](std::string_view, const std::string&) -> Status { return {}; };
    }

    // Dispatches and waits for the one answer; nullopt when the name is unknown.
    std::optional<Result<std::string>> call(std::string_view name, nlohmann::json args, bool bytes = false) {
        // The callback holds this promise by reference, so the frame has to stay until the answer
        // is in, which get() ensures. A second answer would make set_value throw.
        std::promise<Result<std::string>> answer;
        auto future = answer.get_future();
        bool known = dispatch_app_command(app, name, CallArgs{std::move(args), bytes},
                                          [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
        // Waiting here would block forever, because an unknown name gets no callback.
        if (!known) return std::nullopt;
        return future.get();
    }
};

TEST(Dispatcher, UnknownNamesAreNotAnswered) {
    Harness h;
    // Variants of a known name in camel case, with a capital or with a trailing space: the lookup
    // is exact and does no trimming.
    for (auto name : {"getSystemDiagnostics", "Get_system_diagnostics", "get_system_diagnostics ", "", "plugin:fs|read_dir"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(h.call(name, nlohmann::json::object()).has_value());
    }
}

TEST(Dispatcher, ArgumentDecodingFailures) {
    struct Case {
        const char* command;
        nlohmann::json args;
        bool bytes;
        const char* expected;
    };
    // Expected texts are compared whole. The key `model_id` does not stand in for `modelId`, so it
    // is reported as missing, and a null value is a type error, not a missing key.
    const Case cases[] = {
        {"cancel_managed_model", nlohmann::json::object(), false,
         "invalid args `modelId` for command `cancel_managed_model`: command cancel_managed_model missing required key modelId"},
        {"import_docx_for_orlume", nlohmann::json::object(), false,
         "invalid args `path` for command `import_docx_for_orlume`: command import_docx_for_orlume missing required key path"},
        {"bind_orlume_source_folder", {{"sourceId", 5}, {"folderPath", "/x"}}, false,
         "invalid args `sourceId` for command `bind_orlume_source_folder`: invalid type: integer `5`, expected a string"},
        {"install_managed_model", {{"model_id", "qwen3-4b-instruct-2507"}}, false,
         "invalid args `modelId` for command `install_managed_model`: command install_managed_model missing required key modelId"},
        {"cancel_managed_model", nullptr, true,
         "invalid args `modelId` for command `cancel_managed_model`: command cancel_managed_model expected a value for key modelId but the IPC call used a bytes payload"},
        {"list_registered_docx_for_orlume", {{"sourceId", "k"}, {"folderPath", nullptr}}, false,
         "invalid args `folderPath` for command `list_registered_docx_for_orlume`: invalid type: null, expected a string"},
        {"cancel_managed_model", {{"modelId", true}}, false,
         "invalid args `modelId` for command `cancel_managed_model`: invalid type: boolean `true`, expected a string"},
        {"cancel_managed_model", {{"modelId", {1}}}, false,
         "invalid args `modelId` for command `cancel_managed_model`: invalid type: sequence, expected a string"},
    };
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto answer = h.call(c.command, c.args, c.bytes);
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->has_value());
        EXPECT_EQ(answer->error(), c.expected);
    }
}

TEST(Dispatcher, DiagnosticsAndStatusAlwaysAnswer) {
    Harness h;
    auto diagnostics = h.call("get_system_diagnostics", {{"ignored", 1}});
    ASSERT_TRUE(diagnostics && diagnostics->has_value());
    // ordered_json keeps the keys as written, where plain json would sort them, so the comparison
    // below also fixes their order.
    auto parsed = nlohmann::ordered_json::parse(**diagnostics);
    std::vector<std::string> keys;
    for (auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"totalMemory", "availableMemory", "cpuModel", "cpuCount"}));
    EXPECT_GT(parsed["cpuCount"].get<unsigned>(), 0u);
    EXPECT_GT(parsed["totalMemory"].get<std::uint64_t>(), 0u);

    auto status = h.call("get_managed_runtime_status", nlohmann::json::object());
    ASSERT_TRUE(status && status->has_value());
}

TEST(Diagnostics, FromProcTexts) {
    struct Case {
        const char* meminfo;
        std::optional<std::string_view> cpuinfo;
        std::uint64_t total, available;
        std::optional<std::string> model;
    };
    // Figures in kB become bytes: 16 kB gives 16 * 1024 = 16384. A text without MemAvailable
    // zeroes the total as well, and a blank model name counts as none. Outer spaces go, Unicode
    // ones included, while the double space inside a name stays.
    const Case cases[] = {
        {"MemTotal:       16 kB\nMemFree: 1 kB\nMemAvailable:    8 kB\n", "processor\t: 0\nmodel name\t:  Intel(R) Core  i7 \n",
         16384, 8192, "Intel(R) Core  i7"},
        {"MemTotal: 16 kB\n", "model name\t:    \n", 0, 0, std::nullopt},
        {"", std::nullopt, 0, 0, std::nullopt},
        {"MemAvailable: 2 kB\nMemTotal: 4 kB\n", "model name\t: \xC2\xA0" "AMD EPYC\xE2\x80\x83\n", 4096, 2048, "AMD EPYC"},
        {"MemTotal: 4 kB\nMemAvailable: 2 kB\n", "processor: 0\n", 4096, 2048, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meminfo);
        auto d = diagnostics_from(c.meminfo, c.cpuinfo, 3);
        EXPECT_EQ(d.total_memory, c.total);
        EXPECT_EQ(d.available_memory, c.available);
        EXPECT_EQ(d.cpu_model, c.model);
        EXPECT_EQ(d.cpu_count, 3u);
    }
    SystemDiagnostics none;
    EXPECT_EQ(to_json(none), R"({"totalMemory":0,"availableMemory":0,"cpuModel":null,"cpuCount":0})");
}

TEST(Text, TrimUnicodeSpace) {
    EXPECT_EQ(trim_unicode_space("  a b  "), "a b");
    // U+3000 takes three bytes in UTF-8, so trimming has to step over whole characters from both
    // ends.
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80x\xE3\x80\x80"), "x");
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\t\n"), "");
    // A byte that is not valid UTF-8 is kept, and the space after it still goes.
    EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
}

}  // namespace
