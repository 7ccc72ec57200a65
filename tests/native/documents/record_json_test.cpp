/*
 * Pins the JSON form of document records and folder bindings: the exact bytes the writers produce,
 * and what the readers accept or refuse. All of it works on strings in memory, with no files
 * involved. The wording of the errors counts too, since they are compared by their beginning, so a
 * change to key order, indentation or message text fails here.
 */
#include <gtest/gtest.h>

#include "documents/folder_binding.hpp"
#include "documents/registry.hpp"

namespace {

// As long as a SHA-256 in hex. The reader cases use "h" for the same field and are accepted, so
// reading does not check the length.
const std::string DIGEST(64, 'a');

// The path mixes a non-ASCII letter, quotes and a backslash, because the writer must leave the
// first as raw UTF-8 and escape the others. The version is not set here, although the expected
// output has 1.
DocumentRecord sample() {
    DocumentRecord r;
    r.documentId = "doc-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    r.sourceId = " k-1 ";
    r.originalPath = "/home/u/Documenti/rélazione \"q\"\\x.docx";
    r.cachedTextPath = "/c/content.txt";
    r.originalSha256 = DIGEST;
    return r;
}

// The comparison is byte for byte: two spaces of indentation, a fixed field order and no newline
// after the closing brace.
TEST(RecordJson, WriterFormat) {
    auto r = sample();
    r.sourceId = "a\tb\x01";
    auto bytes = write_record_json(r);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes,
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"documentId\": \"doc-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n"
              "  \"sourceId\": \"a\\tb\\u0001\",\n"
              "  \"originalPath\": \"/home/u/Documenti/rélazione \\\"q\\\"\\\\x.docx\",\n"
              "  \"cachedTextPath\": \"/c/content.txt\",\n"
              "  \"originalSha256\": \"" + DIGEST + "\"\n"
              "}");
    auto back = read_record_json(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->sourceId, r.sourceId);
    EXPECT_EQ(back->originalPath, r.originalPath);

    // The byte 0xFF never occurs in UTF-8, so this path has no JSON form; the writer must fail
    // rather than store an altered path.
    r.originalPath = "/bad\xFF";
    EXPECT_FALSE(write_record_json(r).has_value());
}

// The reader is free about layout and strict about content. Keys may come in any order and unknown
// ones are skipped, but their values are still parsed, so a malformed one fails the record. The
// array form needs exactly six values in the writer's field order. Any u32 passes as version, even
// 4294967295, so a caller that wants a certain version has to check it after reading.
TEST(RecordJson, StrictReader) {
    const std::string head = R"("documentId": "doc-x", "sourceId": "s", "originalPath": "/a.docx", "cachedTextPath": "/c")";
    // The version is pasted in as raw JSON, which lets a case pass a string, null or the malformed
    // 01. The extra text follows the last field and so has to bring its own leading comma.
    auto with = [&](const std::string& version, const std::string& extra = "") {
        return "{\"schemaVersion\": " + version + ", " + head + ", \"originalSha256\": \"h\"" + extra + "}";
    };
    struct Case {
        const char* name;
        std::string json;
        const char* error;  // nullptr: accepted; else the start of the error
    };
    // The nesting limit counts the record's own object: 127 brackets inside it make 128 levels and
    // pass, 128 make 129 and are refused. In "number for a text" the wrong type is reported
    // although four fields are also missing, because it is met first.
    const Case cases[] = {
        {"plain", with("1"), nullptr},
        {"keys in another order with unknown keys",
         R"({"originalSha256": "h", "x": {"deep": [1, 2.5e3, null, true, {"y": "z"}]}, "cachedTextPath": "/c",
             "originalPath": "/a.docx", "sourceId": "s", "documentId": "doc-x", "schemaVersion": 1})",
         nullptr},
        {"array form", R"([1, "doc-x", "s", "/a.docx", "/c", "h"])", nullptr},
        {"largest u32", with("4294967295"), nullptr},
        {"white space after the value", with("1") + " \t\r\n", nullptr},
        {"escapes", with("1", R"(, "u": "\u00e9\ud83d\ude00\/\b")"), nullptr},
        {"duplicate field", with("1", R"(, "documentId": "doc-y")"), "duplicate field `documentId` at line 1 column"},
        {"missing field", R"({"schemaVersion": 1, "documentId": "d", "sourceId": "s", "originalPath": "/a", "originalSha256": "h"})",
         "missing field `cachedTextPath` at line"},
        {"array too short", R"([1, "doc-x", "s", "/a.docx", "/c"])", "invalid length 5, expected struct DocumentRecord"},
        {"array too long", R"([1, "doc-x", "s", "/a.docx", "/c", "h", "z"])", "invalid length 7"},
        {"version as text", with("\"1\""), "invalid type: string \"1\", expected u32"},
        {"version with fraction", with("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {"version with exponent", with("1e0"), "invalid type: floating point"},
        {"negative version", with("-1"), "invalid value: integer `-1`, expected u32"},
        {"version above u32", with("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"null for a field", with("null"), "invalid type: null, expected u32"},
        {"number for a text", R"({"schemaVersion": 1, "documentId": 5})", "invalid type: integer `5`, expected a string"},
        {"other characters after the value", with("1") + " x", "trailing characters at line 1 column"},
        {"a second value", with("1") + "{}", "trailing characters"},
        {"top-level text", R"("doc")", "invalid type: string \"doc\", expected struct DocumentRecord"},
        {"top-level number", "12", "invalid type: integer `12`, expected struct DocumentRecord"},
        {"empty input", "", "EOF while parsing a value"},
        {"unknown key with a malformed value", with("1", R"(, "x": [1,])"), "trailing comma"},
        {"unknown key nested beyond 128 levels", with("1", ", \"x\": " + std::string(128, '[') + std::string(128, ']')),
         "recursion limit exceeded"},
        {"unknown key nested to 128 levels", with("1", ", \"x\": " + std::string(127, '[') + std::string(127, ']')),
         nullptr},
        {"lone surrogate", with("1", R"(, "u": "\udc00")"), "lone leading surrogate"},
        {"raw control character", with("1", ", \"u\": \"a\nb\""), "control character"},
        {"raw invalid UTF-8", with("1", ", \"u\": \"\xC3\x28\""), "invalid unicode code point"},
        {"leading zero", with("01"), "invalid number"},
        {"position on a later line", "{\n  \"schemaVersion\": 1,\n  \"schemaVersion\": 1\n}",
         "duplicate field `schemaVersion` at line 3 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = read_record_json(c.json);
        // Every accepted input holds these same two values, whatever its form. In the array they
        // are the second and fifth elements, so a shifted field order would show here.
        if (!c.error) {
            ASSERT_TRUE(record.has_value()) << record.error();
            EXPECT_EQ(record->documentId, "doc-x");
            EXPECT_EQ(record->cachedTextPath, "/c");
        } else {
            ASSERT_FALSE(record.has_value());
            EXPECT_TRUE(record.error().starts_with(c.error)) << record.error();
            // Most cases give only the start of the message, so this checks separately that each
            // error also names a position.
            EXPECT_NE(record.error().find(" at line "), std::string::npos) << record.error();
        }
    }
}

// Bindings give the same kinds of error as records, but under their own struct name. Two values
// where three are needed give "invalid length 2", and a bare true is refused for its type, being
// neither object nor array.
TEST(RecordJson, BindingNamesItsStruct) {
    auto binding = read_binding_json("[1, \"s\"]");
    ASSERT_FALSE(binding.has_value());
    EXPECT_TRUE(binding.error().starts_with("invalid length 2, expected struct OrlumeFolderBinding")) << binding.error();
    EXPECT_TRUE(read_binding_json("true").error().starts_with(
        "invalid type: boolean `true`, expected struct OrlumeFolderBinding"));
    // The initialiser follows the order in which the fields are written: version, source, folder.
    // The é must come through raw in both directions.
    OrlumeFolderBinding b{1, "k-1", "/data/é"};
    auto bytes = write_binding_json(b);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "{\n  \"schemaVersion\": 1,\n  \"sourceId\": \"k-1\",\n  \"folderPath\": \"/data/é\"\n}");
    EXPECT_EQ(read_binding_json(*bytes)->folderPath, "/data/é");
}

}  // namespace
