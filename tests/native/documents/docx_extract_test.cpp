/*
 * Feeds DOCX archives built in memory to the extractor and compares the result with an exact text
 * or an Italian failure message. The XML cases pass through wrap_body and build_docx, so they
 * cover unzipping and parsing in one call, while the archive cases build a ZIP and then alter its
 * headers so that they disagree with the data. Most checks are table rows run in a loop, with the
 * row's name put on the trace. The tests share no state and can run in any order.
 */
#include "documents/docx_extract.hpp"

#include <gtest/gtest.h>

#include "fixtures/docx_builder.hpp"

namespace {

using fixtures::build_docx;
using fixtures::paragraph;
using fixtures::wrap_body;

// One row of the XML table. The XML is a std::string and not a C string because one row holds a
// raw NUL byte, which would end a C string early. The prefix flag is read for failing rows alone;
// a row with ok set is compared in full.
struct Case {
    const char* name;
    std::string xml;
    std::string expected;  // the text, or the failure text (or its prefix when `prefix`)
    bool ok;
    bool prefix = false;
};

// Fixes the walk's separators and refusals. In the first row a cell ends with a tab, a row with a
// line feed and the last line feed is dropped, so T, the cells a b / c d and E give
// "T\na\tb\nc\td\nE". In the nested table row, o stands in a cell and is followed by a blank, but
// once the inner table has ended p is treated as outside any cell and gets a line feed: "o
// i\np\nq".
TEST(DocxExtract, WalkOfDocumentXml) {
    // Namespace declaration for the rows that write their own root element because wrap_body would
    // not fit: text beside the body, a DOCTYPE ahead of the root, a body that is absent or left
    // open.
    const std::string W = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    // Accepted inputs come first, then refused ones, with a few accepted neighbours among them to
    // mark the edge of a rule, such as DEL and U+FFFD beside U+FFFE. Two literals need care when
    // edited: "a\x01" "b" is split because \x01b would be read as one hex escape, and the text
    // with a NUL passes its length 3 because the constructor would otherwise stop at the NUL.
    const Case cases[] = {
        {"worked example",
         wrap_body(paragraph("T") +
                   "<w:tbl><w:tr><w:tc>" + paragraph("a") + "</w:tc><w:tc>" + paragraph("b") + "</w:tc></w:tr>"
                   "<w:tr><w:tc>" + paragraph("c") + "</w:tc><w:tc>" + paragraph("d") + "</w:tc></w:tr></w:tbl>" +
                   paragraph("E")),
         "T\na\tb\nc\td\nE", true},
        {"empty paragraph as empty-element tag appends nothing", wrap_body(paragraph("a") + "<w:p/>" + paragraph("b")),
         "a\nb", true},
        {"empty paragraph as start and end tag appends a line feed",
         wrap_body(paragraph("a") + "<w:p></w:p>" + paragraph("b")), "a\n\nb", true},
        {"paragraphs in one cell are joined by blanks; empty cells give tabs",
         wrap_body("<w:tbl><w:tr><w:tc>" + paragraph("x") + paragraph("y") + "</w:tc><w:tc></w:tc><w:tc></w:tc></w:tr></w:tbl>"),
         "x y\t\t", true},
        {"nested table switches in-cell off for the outer cell",
         wrap_body("<w:tbl><w:tr><w:tc>" + paragraph("o") +
                   "<w:tbl><w:tr><w:tc>" + paragraph("i") + "</w:tc></w:tr></w:tbl>" + paragraph("p") + paragraph("q") +
                   "</w:tc></w:tr></w:tbl>"),
         "o i\np\nq", true},
        {"tabs and breaks in runs and properties",
         wrap_body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/>"
                   "<w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t></w:r></w:p>"),
         "\ta\tb\nc\nd", true},
        {"CDATA, comments and PIs inside w:t are skipped",
         wrap_body("<w:p><w:r><w:t>a<![CDATA[hidden]]><!-- note --><?pi x?>b</w:t></w:r></w:p>"), "ab", true},
        {"predefined entities and character references inside w:t",
         wrap_body(paragraph("&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;&#128512;")),
         "<>&'\"AB\xC3\xA9\xF0\x9F\x98\x80", true},
        {"references outside w:t are skipped unexamined",
         wrap_body("<w:p>&nbsp;&#0;" + paragraph("x") + "</w:p>"), "x", true},
        {"a character reference to CR is not normalised", wrap_body(paragraph("a&#13;b")), "a\rb", true},
        {"CR LF and lone CR in text become LF", wrap_body(paragraph("a\r\nb\rc")), "a\nb\nc", true},
        {"white space is kept as it stands", wrap_body(paragraph("  a  ") + paragraph(" ")), "  a  \n ", true},
        {"trailing line feeds are all removed; trailing tab stays",
         wrap_body(paragraph("a\t") + "<w:p></w:p><w:p></w:p>"), "a\t", true},
        {"text outside the body is ignored",
         "<w:document " + W + "><w:t>head</w:t><w:body>" + paragraph("x") + "</w:body><w:t>tail</w:t></w:document>",
         "x", true},
        {"end tag with blanks before the bracket", wrap_body("<w:p><w:r><w:t>a</w:t  ></w:r></w:p >"), "a", true},
        {"attributes may hold > and /", wrap_body("<w:p w:x=\"a>/b\"><w:r><w:t xml:space='preserve'>a</w:t></w:r></w:p>"),
         "a", true},
        {"every w:t of the body counts, also both branches of alternate content",
         wrap_body("<w:p><mc:AlternateContent><mc:Choice><w:t>x</w:t></mc:Choice><mc:Fallback><w:t>x</w:t></mc:Fallback>"
                   "</mc:AlternateContent></w:p>"),
         "xx", true},

        {"unknown entity inside w:t", wrap_body(paragraph("a&nbsp;b")), "Entita' XML non supportata: nbsp", false},
        {"character reference to 0", wrap_body(paragraph("&#0;")), "Riferimento XML: ", false, true},
        {"character reference to a surrogate", wrap_body(paragraph("&#xD800;")), "Riferimento XML: ", false, true},
        {"character reference above U+10FFFF", wrap_body(paragraph("&#x110000;")), "Riferimento XML: ", false, true},
        {"character reference with capital X", wrap_body(paragraph("&#X41;")), "Riferimento XML: ", false, true},
        {"character reference without digits", wrap_body(paragraph("&#;")), "Riferimento XML: ", false, true},
        {"stray ampersand", wrap_body(paragraph("a & b")), "Errore XML: ", false, true},
        {"stray ampersand outside w:t", wrap_body("<w:p>a & b</w:p>" + paragraph("x")), "Errore XML: ", false, true},
        {"mismatched end tag", wrap_body("<w:p><w:r><w:t>a</w:r></w:t></w:p>"), "Errore XML: ", false, true},
        {"end tag without start", wrap_body(paragraph("a") + "</w:p>"), "Errore XML: ", false, true},
        {"two hyphens in a comment", wrap_body("<!-- a -- b -->" + paragraph("a")), "Errore XML: ", false, true},
        {"invalid UTF-8", wrap_body(paragraph("a\xC3\x28")), "Errore XML: ", false, true},
        // XML allows no raw C0 control but tab, line feed and carriage return,
        // and neither U+FFFE nor U+FFFF, wherever they stand.
        {"raw U+0001 in w:t", wrap_body(paragraph("a\x01" "b")), "Errore XML: carattere U+0001 non consentito",
         false, true},
        {"raw U+0000 in w:t", wrap_body(paragraph(std::string("a\0b", 3))), "Errore XML: carattere U+0000 non consentito",
         false, true},
        {"raw U+001F in an attribute", wrap_body("<w:p w:x=\"\x1F\">" + paragraph("a") + "</w:p>"),
         "Errore XML: carattere U+001F non consentito", false, true},
        {"raw U+001B outside the body", "<!-- \x1B -->" + wrap_body(paragraph("a")),
         "Errore XML: carattere U+001B non consentito", false, true},
        {"U+FFFE in w:t", wrap_body(paragraph("a\xEF\xBF\xBE")), "Errore XML: carattere U+FFFE non consentito", false,
         true},
        {"U+FFFF in a comment", wrap_body("<!-- \xEF\xBF\xBF -->" + paragraph("a")),
         "Errore XML: carattere U+FFFF non consentito", false, true},
        {"DEL, U+FFFD and U+FEFF are allowed", wrap_body(paragraph("a\x7F\xEF\xBF\xBD\xEF\xBB\xBF")),
         "a\x7F\xEF\xBF\xBD\xEF\xBB\xBF", true},
        {"a character reference to U+0001 stays allowed", wrap_body(paragraph("a&#1;")), "a\x01", true},
        {"overlong UTF-8 in a tag name", wrap_body("<w:p\xC0\xAF>" + paragraph("a") + "</w:p\xC0\xAF>"), "Errore XML: ",
         false, true},
        {"unclosed tag at end", wrap_body(paragraph("a")) + "<w:p", "Errore XML: ", false, true},
        {"DOCTYPE before anything inside it is read",
         "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><w:document " + W + "><w:body>" +
             paragraph("&x;") + "</w:body></w:document>",
         "DTD non consentito nei DOCX", false},
        {"DOCTYPE after the body", wrap_body(paragraph("a")) + "<!DOCTYPE x>", "DTD non consentito nei DOCX", false},
        {"no body", "<w:document " + W + ">" + paragraph("a") + "</w:document>",
         "Corpo del documento mancante o incompleto", false},
        {"body not closed at the end, text not looked at", "<w:document " + W + "><w:body>" + paragraph("a"),
         "Corpo del documento mancante o incompleto", false},
        {"another prefix has no body",
         "<x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:body><x:p><x:r><x:t>a"
         "</x:t></x:r></x:p></x:body></x:document>",
         "Corpo del documento mancante o incompleto", false},
        {"only blanks and tabs", wrap_body(paragraph(" \t ") + "<w:p><w:r><w:tab/></w:r></w:p>"),
         "Nessun testo estraibile dal DOCX", false},
        {"only a no-break space", wrap_body(paragraph("\xC2\xA0")), "Nessun testo estraibile dal DOCX", false},
        {"empty body", wrap_body(""), "Nessun testo estraibile dal DOCX", false},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure message below. A failed ASSERT leaves the whole
        // test, so the rows after it do not run; a failed EXPECT lets the loop go on.
        SCOPED_TRACE(c.name);
        auto text = extract_docx_text(build_docx(c.xml));
        if (c.ok) {
            // Must be an ASSERT, since the next line dereferences the result. The streamed error
            // is evaluated only when the check fails, which is when an error exists.
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, c.expected);
        } else {
            ASSERT_FALSE(text.has_value()) << *text;
            if (c.prefix) {
                // These messages end in detail that the table does not fix, such as the parser's
                // own wording or a byte position. The size check then demands that something
                // follows the prefix, so a bare "Errore XML: " fails the row.
                EXPECT_TRUE(text.error().starts_with(c.expected)) << text.error();
                EXPECT_GT(text.error().size(), c.expected.size()) << "the reader's description is missing";
            } else {
                EXPECT_EQ(text.error(), c.expected);
            }
        }
    }
}

// The refusal names the character and its byte offset in the XML part, even
// deep inside a long run of text (past the eight-byte fast path).
TEST(DocxExtract, ControlCharacterPosition) {
    // The @ is a one-byte marker that find can locate. Swapping it for another single byte moves
    // nothing, so its index stays the offset to expect. No @ may stand earlier in the wrapper, or
    // the wrong byte would be replaced.
    std::string body = wrap_body("<w:p><w:r><w:t>" + std::string(1000, 'x') + "@</w:t></w:r></w:p>");
    std::size_t at = body.find('@');
    body[at] = '\x02';
    // Takes the XML directly instead of an archive, so an index in this string is the same number
    // as the offset in the XML part. The offset counts from 0, as find does.
    auto text = extract_document_xml_text(body);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "Errore XML: carattere U+0002 non consentito alla posizione " + std::to_string(at));
}

// Covers three stages of failure, each with its own message: the archive cannot be opened, it
// opens but the document part is not found, or the part is found but its data cannot be read.
TEST(DocxExtract, ArchiveFaults) {
    const std::string good_xml = wrap_body(paragraph("ciao"));
    // The third field of an entry chooses deflate (true) or plain storage (false). Both forms are
    // built because a checksum mismatch has to be noticed whichever way the data is held.
    std::string crc_broken = fixtures::build_zip({{"word/document.xml", good_xml, true}});
    // Changes the recorded checksum and leaves the XML bytes intact, so the refusal has to come
    // from comparing the two and not from damaged data or bad XML.
    fixtures::patch_entry(crc_broken, "word/document.xml", "crc", 0x12345678);
    std::string stored_crc_broken = fixtures::build_zip({{"word/document.xml", good_xml, false}});
    fixtures::patch_entry(stored_crc_broken, "word/document.xml", "crc", 0x12345678);
    std::string truncated = fixtures::build_docx(good_xml);
    // An end-of-central-directory record without a comment is 22 bytes long, so cutting 30 bytes
    // takes away all of it and part of what stands before it.
    truncated.resize(truncated.size() - 30);

    // Holds raw archive bytes where the XML table holds a document. There is no ok flag because
    // all rows here must fail.
    struct ArchiveCase {
        const char* name;
        std::string bytes;
        std::string expected;
        bool prefix;
    };
    // The row of 21 bytes is one short of the smallest end record, which has 22. The name of the
    // part is matched with its case, so Word/Document.xml counts as absent, and an encrypted part
    // is reported in the same way as an absent one.
    const ArchiveCase cases[] = {
        {"0 bytes", "", "Archivio DOCX non valido: ", true},
        {"shorter than an end-of-central-directory record", std::string(21, 'P'), "Archivio DOCX non valido: ", true},
        {"not a zip", std::string(4096, 'x'), "Archivio DOCX non valido: ", true},
        {"truncated archive", truncated, "Archivio DOCX non valido: ", true},
        {"no document part", fixtures::build_zip({{"word/other.xml", good_xml}}), "DOCX privo di word/document.xml", false},
        {"document part in other case", fixtures::build_zip({{"Word/Document.xml", good_xml}}),
         "DOCX privo di word/document.xml", false},
        {"encrypted document part", fixtures::build_zip({{"word/document.xml", good_xml, true, true}}),
         "DOCX privo di word/document.xml", false},
        {"checksum mismatch (deflated)", crc_broken, "Lettura XML fallita: ", true},
        {"checksum mismatch (stored)", stored_crc_broken, "Lettura XML fallita: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = extract_docx_text(c.bytes);
        // On failure this prints the text that was wrongly extracted from the faulty archive.
        ASSERT_FALSE(text.has_value()) << *text;
        if (c.prefix) {
            EXPECT_TRUE(text.error().starts_with(c.expected)) << text.error();
        } else {
            EXPECT_EQ(text.error(), c.expected);
        }
    }
}

// An XML part of exactly the limit is read; one byte more is refused, by
// its declared size and, when the header understates it, by the capped read.
TEST(DocxExtract, SizeLimitOfTheXmlPart) {
    std::string head = wrap_body(paragraph("limite"));
    // Brings the XML to an exact size by adding blanks after the root element, where XML allows
    // white space, so the extracted text stays the same. The size asked for must not be below the
    // length of head, because the unsigned subtraction would wrap round to a huge count.
    auto padded = [&](std::size_t size) {
        std::string xml = head;
        xml.append(size - xml.size(), ' ');
        return xml;
    };
    std::string exact = padded(DOCUMENT_XML_LIMIT);
    std::string over = padded(DOCUMENT_XML_LIMIT + 1);

    // The accepted side of the limit: a part of exactly DOCUMENT_XML_LIMIT bytes must still give
    // its text, unchanged by the padding.
    auto text = extract_docx_text(build_docx(exact));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "limite");

    EXPECT_EQ(extract_docx_text(build_docx(over)).error(), "Documento XML troppo grande");

    // Runs once for deflated and once for stored data, as the amount of data really read must be
    // held to the limit in both.
    for (bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        std::string understated = fixtures::build_zip({{"word/document.xml", over, deflate}});
        // The header now claims 1000 bytes while the entry still holds DOCUMENT_XML_LIMIT + 1, so
        // a check of the declared size alone would let it through.
        fixtures::patch_entry(understated, "word/document.xml", "size", 1000);
        auto result = extract_docx_text(understated);
        ASSERT_FALSE(result.has_value());
        // Either the cap or the reader's own size check stops it; never a text.
        EXPECT_TRUE(result.error() == "Documento XML troppo grande" || result.error().starts_with("Lettura XML fallita: "))
            << result.error();
    }
}

// A tiny archive that unpacks to 200 MiB. The content is NUL bytes, which the parser would refuse
// with an "Errore XML" message, so the size message shows that the part was turned down before
// parsing.
TEST(DocxExtract, ZipBombIsRefusedByItsDeclaredSize) {
    std::string huge(200u << 20, '\0');  // 200 MiB of zeros deflate to about 200 KiB
    std::string bomb = fixtures::build_zip({{"word/document.xml", huge}});
    // Gives up the 200 MiB buffer before the extractor runs. Calling clear alone would keep the
    // capacity, hence the request to shrink after it.
    huge.clear();
    huge.shrink_to_fit();
    // Makes sure the archive itself is below 1 MiB, so that the refusal cannot be put down to the
    // size of the input.
    ASSERT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(extract_docx_text(bomb).error(), "Documento XML troppo grande");
}



// The archive's index is judged on its end records before the ZIP reader
// builds it: an index with more entries, or more bytes, than a word
// processor ever writes is refused, in both the short and the 64-bit form,
// and whichever end record in the tail the reader might pick.
TEST(DocxExtract, OversizedArchiveIndex) {
    const std::string xml = wrap_body(paragraph("indice"));
    // Returns a copy of the archive with width bytes overwritten in little-endian order, the first
    // of them from_end bytes before the end. In an end record of 22 bytes without a comment, 12
    // from the end is the total entry count (2 bytes) and 10 from the end is the index size (4
    // bytes). For example, 9 MiB is 0x900000 and is written as 00 00 90 00.
    auto patched = [](std::string zip, std::size_t from_end, std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) zip[zip.size() - from_end + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return zip;
    };
    std::string small = fixtures::wide_zip(3, xml);
    // A second end record, inside a comment that the first one declares,
    // claiming 65,535 entries: the reader may try it, so it counts.
    std::string decoy = small;
    // The comment length is the last two-byte field of the record. Setting its low byte is enough
    // for 22, and the number must equal the length of the bytes appended below.
    decoy[decoy.size() - 2] = 22;  // the real record's comment now holds 22 bytes
    std::string fake;
    // Writes the fields of an end record in order: signature, two disk numbers as one zero, the
    // entry count twice, index size 10, index offset 0 and an empty comment. The widths 4 + 4 + 2
    // + 2 + 4 + 4 + 2 add up to 22.
    fixtures::put_le(fake, 0x06054b50, 4), fixtures::put_le(fake, 0, 4), fixtures::put_le(fake, 0xFFFF, 2);
    fixtures::put_le(fake, 0xFFFF, 2), fixtures::put_le(fake, 10, 4), fixtures::put_le(fake, 0, 4);
    fixtures::put_le(fake, 0, 2);
    decoy += fake;
    struct IndexCase {
        const char* name;
        std::string bytes;
        bool refused;
    };
    // The pair 16,384 and 16,385 fixes the highest entry count accepted. A count of 70,000 does
    // not fit the 16-bit field of the short record and so needs the 64-bit one. The patched rows
    // still hold the few entries of the small archive, so they are refused for what the record
    // claims and not for what is there.
    const IndexCase cases[] = {
        {"a few entries", small, false},
        {"16,384 entries", fixtures::wide_zip(16'384, xml), false},
        {"16,385 entries", fixtures::wide_zip(16'385, xml), true},
        {"64-bit records, a few entries", fixtures::wide_zip(3, xml, true), false},
        {"64-bit records, 70,000 entries", fixtures::wide_zip(70'000, xml), true},
        {"short record claims 65,535 entries", patched(small, 12, 0xFFFF, 2), true},
        {"short record claims a 9 MiB index", patched(small, 10, 9u << 20, 4), true},
        {"a decoy end record in the comment", decoy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = extract_docx_text(c.bytes);
        if (c.refused) {
            ASSERT_FALSE(text.has_value()) << *text;
            EXPECT_EQ(text.error(), "Indice dell'archivio DOCX troppo grande");
        } else {
            ASSERT_TRUE(text.has_value()) << text.error();
            // An accepted index must also lead to the right text, which shows that the document
            // part can still be found among 16,384 entries.
            EXPECT_EQ(*text, "indice");
        }
    }
}

}  // namespace
