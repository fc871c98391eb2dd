#include "kivfs/kiv_xml.h"

#include <gtest/gtest.h>

#include "guarded_buffer.h"
#include "log_capture.h"

using namespace FileSystem;

static const char* PAGE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<ListBucketResult><Name>b</Name><Prefix>d/</Prefix>"
    "<Contents><Key>d/a&amp;b</Key><Size>12</Size><LastModified>2024-01-01T00:00:10.000Z</LastModified></Contents>"
    "<Contents><Key>d/</Key><Size>0</Size></Contents>"
    "<Contents><Key>d/x</Key><Size>junk</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
    "<CommonPrefixes><Prefix>d/sub/</Prefix></CommonPrefixes>"
    "<NextContinuationToken>tok+1</NextContinuationToken>"
    "</ListBucketResult>";

TEST(ListPage, ParsesContentsPrefixesAndToken) {
    ListPage page;
    ASSERT_EQ(parse_list_page(PAGE, page), 0);
    ASSERT_EQ(page.contents.size(), 3u);
    EXPECT_EQ(page.contents[0].key, "d/a&b");
    EXPECT_EQ(page.contents[0].size, 12);
    EXPECT_EQ(page.contents[0].mtime, 1704067210);
    EXPECT_EQ(page.contents[1].mtime, 0);
    EXPECT_EQ(page.contents[2].size, 0);  // unparsable counts as 0
    ASSERT_EQ(page.prefixes.size(), 1u);
    EXPECT_EQ(page.prefixes[0], "d/sub/");
    EXPECT_EQ(page.next_token, "tok+1");
}

TEST(ListPage, ErrorsAndEmptyPages) {
    struct Case {
        const char* body;
        int ret;
    } cases[] = {
        {"<ListBucketResult></ListBucketResult>", 0},
        {"<?xml version=\"1.0\"?><ListBucketResult/>", 0},
        // anything but one listing result is a failure, never an empty last page
        {"<Other/>", -1},
        {"<Error><Code>InternalError</Code></Error>", -1},
        {"<?xml version=\"1.0\"?>\n<Error><Code>SlowDown</Code><Message>m</Message></Error>", -1},
        {"<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", -1},
        {"<listbucketresult></listbucketresult>", -1},
        {"<!-- only a comment -->", -1},
        {"<ListBucketResult/><Error/>", -1},
        {"<Error/><ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>", -1},
        {"<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>", -1},
        {"<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>", -1},
        {"<ListBucketResult><CommonPrefixes></CommonPrefixes></ListBucketResult>", -1},
        {"<ListBucketResult><Contents>", -1},
        {"", -1},
        // a NUL would cut the name: "p/a&#0;b" must not come out as "p/a"
        {"<ListBucketResult><Contents><Key>p/a&#0;b</Key><Size>1</Size></Contents></ListBucketResult>", -1},
        {"<ListBucketResult><Contents><Key>p/a&#x000;</Key><Size>1</Size></Contents></ListBucketResult>", -1},
        {"<ListBucketResult><CommonPrefixes><Prefix>p/&#00;/</Prefix></CommonPrefixes></ListBucketResult>", -1},
    };
    for (auto& c : cases) {
        LogCapture log;
        ListPage page;
        page.next_token = "stale";
        EXPECT_EQ(parse_list_page(c.body, page), c.ret) << c.body;
        if (c.ret == 0) {
            EXPECT_TRUE(page.contents.empty());
            EXPECT_TRUE(page.next_token.empty());
        }
    }
    // every truncation of a valid page fails cleanly or parses, never crashes
    std::string full = PAGE;
    for (size_t n = 0; n < full.size(); ++n) {
        LogCapture log;
        ListPage page;
        std::string cut = full.substr(0, n);
        int r = parse_list_page(cut, page);
        EXPECT_TRUE(r == 0 || r == -1);
    }
}

// A page that says more keys follow must say how to ask for them; the same
// with either reader (a comment makes the general parser read the page).
TEST(ListPage, TruncatedPageNeedsAToken) {
    struct Case {
        std::string inner;
        int ret;
    } cases[] = {
        {"<IsTruncated>true</IsTruncated>", -1},
        {"<IsTruncated> true\n</IsTruncated>", -1},
        {"<IsTruncated>1</IsTruncated>", -1},
        {"<IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>", 0},
        {"<IsTruncated>false</IsTruncated>", 0},
        {"<IsTruncated/>", 0},
        {"", 0},
        {"<IsTruncated>false</IsTruncated><NextContinuationToken>t</NextContinuationToken>", 0},
    };
    for (auto& c : cases) {
        for (const char* comment : {"", "<!-- c -->"}) {
            std::string body = "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents>" + c.inner +
                               comment + "</ListBucketResult>";
            LogCapture log;
            ListPage page;
            EXPECT_EQ(c.ret, parse_list_page(body, page)) << body;
            if (c.ret < 0) {
                EXPECT_EQ(EIO, errno) << body;
                EXPECT_TRUE(log.contains("truncated listing without a continuation token")) << body;
            }
        }
    }
}

TEST(XmlRootName, Table) {
    struct Case {
        std::string body, root;
    } cases[] = {
        {"<ListBucketResult><Contents/></ListBucketResult>", "ListBucketResult"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"x\">", "ListBucketResult"},
        {" \r\n\t<Error>", "Error"},
        {"<Error/>", "Error"},
        {"<!-- a comment --><!----><Error >", "Error"},
        {"<?xml version=\"1.0\"?><!-- c --> <a:b-c.d_1>", "a:b-c.d_1"},
        // anything the prolog scan does not know gives no name
        {"", ""},
        {"   ", ""},
        {"text<Error/>", ""},
        {"<", ""},
        {"<Error", ""},
        {"<1abc>", ""},
        {"< Error>", ""},
        {"<?xml version=\"1.0\"", ""},
        {"<?xml-stylesheet href=\"x\"?><Error/>", ""},
        {"<!DOCTYPE Error><Error/>", ""},
        {"<!-- unterminated <Error/>", ""},
        {"<\xC3\xA9rror/>", ""},
        {"<Err\xC3\xA9/>", ""},
        {std::string("<Error\0/>", 9), ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.root, xml_root_name(c.body)) << testing::PrintToString(c.body);
        // every prefix, right before a page that faults when touched
        for (size_t n = 0; n <= c.body.size(); n++) {
            GuardedBuffer cut(c.body.data(), n);
            std::string_view got = xml_root_name(std::string_view(cut.data(), n));
            EXPECT_TRUE(got.empty() || got == c.root) << n;
        }
    }
}

TEST(DeleteBody, EscapesKeysSoTheyCannotAddObjects) {
    std::vector<std::string> keys = {"plain", "a&b<c>\"'", "x</Key></Object><Object><Key>other"};
    std::string body = delete_body(keys, 0, keys.size());
    EXPECT_EQ(body,
              "<Delete><Quiet>true</Quiet><Object><Key>plain</Key></Object>"
              "<Object><Key>a&amp;b&lt;c&gt;&quot;&apos;</Key></Object>"
              "<Object><Key>x&lt;/Key&gt;&lt;/Object&gt;&lt;Object&gt;&lt;Key&gt;other</Key></Object></Delete>");
    EXPECT_EQ(delete_body(keys, 1, 2), "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b&lt;c&gt;&quot;&apos;</Key></Object></Delete>");
    // RFC 1321 test vector, in Base64
    EXPECT_EQ(content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(content_md5("abc"), "kAFQmDzST7DWlj99KOF/cg==");
}

// Pages in the shapes services send, and shapes that only a full XML reader
// handles: all must read the same keys, sizes, times and token.
TEST(ListPage, ReadsEveryShapeAlike) {
    struct Case {
        std::string body;
        std::vector<std::string> keys;
        std::vector<int64_t> sizes;
        std::string token;
        time_t mtime0 = 0;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://x/doc/2006-03-01/\">"
         "<Name>b</Name><Contents><Key>a</Key><LastModified>2024-01-01T00:00:10.000Z</LastModified>"
         "<ETag>&quot;e&quot;</ETag><Size>3</Size><Owner><ID>o</ID><DisplayName>d</DisplayName></Owner>"
         "</Contents><NextContinuationToken>t</NextContinuationToken></ListBucketResult>",
         {"a"}, {3}, "t", 1704067210},
        // indented
        {"<ListBucketResult>\n  <Contents>\n    <Key>k 1</Key>\n    <Size> 7</Size>\n  </Contents>\n"
         "  <Contents><Key>&lt;&amp;&gt;&apos;&quot;</Key><Size>8</Size></Contents>\n</ListBucketResult>\n",
         {"k 1", "<&>'\""}, {7, 8}, ""},
        // the first Key counts; empty Key and Size; a value of white space alone reads as empty
        {"<ListBucketResult><Contents><Key>x</Key><Key>y</Key><Size/></Contents>"
         "<Contents><Key></Key><Size>1</Size></Contents><Contents><Key>  </Key><Size>2</Size></Contents>"
         "</ListBucketResult>",
         {"x", "", ""}, {0, 1, 2}, ""},
        // character references, comments, CDATA and CR
        {"<ListBucketResult><Contents><Key>a&#x1;b&#65;</Key><Size>1</Size></Contents>"
         "<!-- c --><Contents><Key><![CDATA[<x>]]></Key><Size>2</Size></Contents>"
         "<Contents><Key>c\r\nd</Key><Size>3</Size></Contents></ListBucketResult>",
         {"a\x01" "bA", "<x>", "c\nd"}, {1, 2, 3}, ""},
        // elements inside a value
        {"<ListBucketResult><Contents><Key>k<b/>z</Key><Size>1</Size></Contents>"
         "<NextContinuationToken>n</NextContinuationToken><NextContinuationToken>m</NextContinuationToken>"
         "</ListBucketResult>",
         {"k"}, {1}, "n"},
    };
    for (auto& c : cases) {
        LogCapture log;
        ListPage page;
        ASSERT_EQ(parse_list_page(c.body, page), 0) << c.body;
        ASSERT_EQ(page.contents.size(), c.keys.size()) << c.body;
        for (size_t i = 0; i < c.keys.size(); i++) {
            EXPECT_EQ(page.contents[i].key, c.keys[i]) << c.body;
            EXPECT_EQ(page.contents[i].size, c.sizes[i]) << c.body;
        }
        EXPECT_EQ(page.contents[0].mtime, c.mtime0) << c.body;
        EXPECT_EQ(page.next_token, c.token) << c.body;
    }
    // broken pages fail whichever reader looks at them first
    for (const char* body : {"<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Content></ListBucketResult>",
                             "<ListBucketResult><Contents><Key>a</Key><Size>1</Size></Contents>",
                             "<ListBucketResult><Contents><Key>a&bogus;</Key><Size>1</Size></Contents></ListBucketResult>x<"}) {
        LogCapture log;
        ListPage page;
        EXPECT_EQ(parse_list_page(body, page), -1) << body;
    }
    // a declaration the XML parser refuses (a NUL in it) is not passed over unread
    std::string nul_decl("<?xml version=\"1.0\" e\0?><ListBucketResult><Contents><Key>a</Key><Size>1</Size>"
                         "</Contents></ListBucketResult>", 108);
    ASSERT_EQ(nul_decl.back(), '>');
    LogCapture log;
    ListPage page;
    EXPECT_EQ(parse_list_page(nul_decl, page), -1);
}

// Text is read many bytes at a time: markup, a reference, a CR or a NUL must
// be seen at every offset of a long value, and nothing past the page read.
TEST(ListPage, LongValuesReadAlikeWhereverTheirMarkupFalls) {
    struct Mark {
        std::string text;  // what stands in the page
        std::string read;  // what it reads as
        bool fails = false;
    } marks[] = {
        {"&amp;", "&"},
        {"&lt;&gt;", "<>"},
        {"\r\n", "\n"},                          // left to the XML parser, which folds CR LF
        {std::string("\0", 1), "", true},        // a NUL ends the document early
        {"&bogus;", "&bogus;"},                    // the XML parser passes what it does not know
        {"<b/>", ""},                              // an element inside a value: the text before it counts
    };
    for (auto& m : marks) {
        for (size_t before = 0; before < 40; before++) {
            std::string head(before, 'k'), tail(40 - before, 'z');
            std::string body = "<ListBucketResult><Contents><Key>" + head + m.text + tail +
                               "</Key><Size>1</Size></Contents></ListBucketResult>";
            std::string want = m.text == "<b/>" ? head : head + m.read + tail;
            GuardedBuffer buf(body.data(), body.size());
            LogCapture log;
            ListPage page;
            int r = parse_list_page(std::string_view(buf.data(), buf.size()), page);
            if (m.fails) {
                EXPECT_EQ(r, -1) << before;
                continue;
            }
            ASSERT_EQ(r, 0) << before;
            ASSERT_EQ(page.contents.size(), 1u) << before;
            EXPECT_EQ(page.contents[0].key, want) << before;
        }
    }
    // a long text ending the page, markup nowhere
    std::string cut = "<ListBucketResult><Contents><Key>" + std::string(100, 'k');
    GuardedBuffer buf(cut.data(), cut.size());
    LogCapture log;
    ListPage page;
    EXPECT_EQ(parse_list_page(std::string_view(buf.data(), buf.size()), page), -1);
}

TEST(DeleteResult, ErrorsInDocumentOrder) {
    std::vector<DeleteFailure> got;
    ASSERT_EQ(0, parse_delete_result("<DeleteResult><Deleted><Key>x</Key></Deleted>"
                                     "<Error><Key>a&amp;b</Key><Code>AccessDenied</Code><Message>no</Message></Error>"
                                     "<Error><Key>c</Key><Code>InternalError</Code></Error></DeleteResult>",
                                     got));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a&b", got[0].key);
    EXPECT_EQ("AccessDenied", got[0].code);
    EXPECT_EQ("no", got[0].message);
    EXPECT_EQ("c", got[1].key);
    EXPECT_EQ("", got[1].message);
    struct Case {
        const char* body;
        int ret;
        int err;
    } cases[] = {
        {"", 0, 0},
        {"  \n", 0, 0},
        {"<DeleteResult/>", 0, 0},
        {"<ListBucketResult/>", -1, EIO},
        {"<DeleteResult><Error>", -1, EINVAL},
        {"<DeleteResult/><DeleteResult/>", -1, EIO},
    };
    for (auto& c : cases) {
        std::vector<DeleteFailure> none;
        errno = 0;
        EXPECT_EQ(c.ret, parse_delete_result(c.body, none)) << c.body;
        if (c.ret < 0) {
            EXPECT_EQ(c.err, errno) << c.body;
        }
        EXPECT_TRUE(none.empty()) << c.body;
    }
}
