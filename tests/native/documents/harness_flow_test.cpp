// The document flow through vantor-harness as a real child process: bind,
// import (miss), import again (hit), change the DOCX, delete it, recover.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/docx_builder.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace docs_test;
using json = nlohmann::ordered_json;

// Each step sends one JSON line to the same harness process, and the first import's documentId and
// originalSha256 are the reference for the answers after it. The order matters, because later
// steps build on the binding, the record and the cached text that earlier ones left under the
// temporary folder. An answer carries "ok" or "err", so the assertion on "ok" ends the test and
// prints the whole answer before a member that is not there gets read.
TEST(DocumentHarnessFlow, BindImportHitChangeDeleteRecover) {
    TempDir tmp;
    std::string folder = tmp / "fonti";
    std::string docx = folder + "/verbale.docx";
    fs::create_directories(folder);
    write_file(docx, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Verbale della riunione"))));
    HarnessProcess harness(tmp.path());

    // The folder must be granted before it is bound or read; the last step shows what an import
    // outside it gets.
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
    // HarnessProcess sets XDG_DATA_HOME to this folder plus "/data", so the prefix shows that the
    // cache stays inside the test's own folder.
    std::string cached = miss["ok"]["cachedTextPath"];
    EXPECT_TRUE(cached.starts_with(tmp.path() + "/data/app.pexa.local/orlume-cache/v1/")) << cached;

    auto hit = harness.call("import_docx_for_orlume", import_args);
    ASSERT_TRUE(hit.contains("ok")) << hit.dump();
    EXPECT_EQ(hit["ok"]["cacheHit"], true);
    EXPECT_EQ(hit["ok"]["documentId"], miss["ok"]["documentId"]);

    // Same path, other content: the documentId must stay while the hash changes, so a document is
    // known by something other than its bytes.
    write_file(docx, fixtures::build_docx(fixtures::wrap_body(fixtures::paragraph("Verbale corretto"))));
    auto changed = harness.call("import_docx_for_orlume", import_args);
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_EQ(changed["ok"]["cacheHit"], false);
    EXPECT_EQ(changed["ok"]["documentId"], miss["ok"]["documentId"]);
    EXPECT_NE(changed["ok"]["originalSha256"], miss["ok"]["originalSha256"]);

    auto listed = harness.call("list_registered_docx_for_orlume", args);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // Three imports of one path leave one record, which the change updated instead of adding a
    // second.
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["originalSha256"], changed["ok"]["originalSha256"]);

    // With the DOCX gone, the text can only come from the cache.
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
