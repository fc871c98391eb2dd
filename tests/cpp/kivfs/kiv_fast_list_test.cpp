// The parallel lister: midpoints and UTF-8 handling as tables, listings against
// the local object store compared with the plain page-by-page listing.

#include "kivfs/kiv_fast_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kivstore_support.h"

using FileSystem::fast_list_midpoint;
using FileSystem::KivFastList;
using FileSystem::utf32_to_utf8;
using FileSystem::utf8_to_utf32;

namespace {

bool has_surrogate(const std::u32string& s) {
    for (char32_t c : s)
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    return false;
}

std::string show(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        char b[16];
        snprintf(b, sizeof(b), c >= 32 && c < 127 ? "%c" : "<U+%04X>", unsigned(c));
        out += b;
    }
    return out;
}

}  // namespace

TEST(FastListMidpoint, Table) {
    struct Case {
        std::u32string low, high, mid;
        bool between;  // low < mid < high (high empty: unbounded)
    };
    const Case cases[] = {
        {U"a", U"c", U"b", true},
        // a and b adjacent: a, then halfway between lo (32) and hi (126)
        {U"a", U"b", U"aO", true},
        {U"b", U"a", U"", false},
        {U"a", U"a", U"", false},
        {U"", U"", U"O", true},
        {U"5", U"", U"Y", true},
        // numeric keys: the midpoint is itself a key, which the lower range keeps
        {U"4", U"6", U"5", true},
        {U"49999", U"5", U"4[", true},
        {U"ab", U"abc", U"abA", true},
        // non-ASCII keys widen the alphabet
        {U"\uAC00", U"", U"\uAC00\u5610", true},
        {U"\U0001F600", U"", U"\U0001F600\uFB10", true},
        {U"\uFFFF", U"\U00010000", U"\uFFFF\u8010", true},
        // the plain midpoint would be a surrogate: step to an edge of the block
        {U"\uB002", U"\uFFFF", U"\uD7FF", true},
        {U"\uD7FF", U"\uE100", U"\uE000", true},
        // no code point strictly between: one more position
        {U"\uD7FF", U"\uE000", U"\uD7FF\u7010", true},
        // nothing over the alphabet lies between "a" and "a ": callers must not split here
        {U"a", U"a ", U"a O", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(show(c.low) + " .. " + show(c.high));
        std::u32string mid = fast_list_midpoint(c.low, c.high);
        EXPECT_EQ(show(c.mid), show(mid));
        EXPECT_FALSE(has_surrogate(mid));
        bool between = !mid.empty() && c.low < mid && (c.high.empty() || mid < c.high);
        EXPECT_EQ(c.between, between);
    }
}

// Random pairs over ASCII digits, Hangul, the edges of the surrogate block and
// emoji: the midpoint is never a surrogate, always above low, and below high
// unless high is low followed only by the alphabet's smallest code point.
TEST(FastListMidpoint, RandomPairsStayInRange) {
    const char32_t alphabet[] = {U' ', U'0', U'5', U'9', U'a', U'~', 0xAC00, 0xD7A3, 0xD7FF, 0xE000, 0xFF01, 0x1F600};
    std::mt19937 rng(7);
    auto word = [&] {
        std::u32string s(1 + rng() % 4, 0);
        for (auto& c : s) c = alphabet[rng() % std::size(alphabet)];
        return s;
    };
    for (int i = 0; i < 20000; i++) {
        std::u32string low = rng() % 8 ? word() : U"", high = rng() % 4 ? word() : U"";
        if (!high.empty() && low >= high) std::swap(low, high);
        if (!high.empty() && low >= high) continue;
        std::u32string mid = fast_list_midpoint(low, high);
        SCOPED_TRACE(show(low) + " .. " + show(high) + " -> " + show(mid));
        ASSERT_FALSE(mid.empty());
        ASSERT_FALSE(has_surrogate(mid));
        ASSERT_LT(low, mid);
        if (!high.empty() && mid >= high) {
            char32_t lo = 32;
            for (char32_t c : low + high) lo = std::min(lo, c);
            ASSERT_EQ(0u, high.rfind(low, 0));
            ASSERT_EQ(std::u32string::npos, high.find_first_not_of(lo, low.size()));
        }
    }
}

namespace {

std::vector<std::string> page_of(const std::vector<std::string>& all, size_t from, size_t n) {
    return {all.begin() + from, all.begin() + std::min(all.size(), from + n)};
}

std::vector<std::string> cuts_of(const std::vector<std::string>& page, const std::string& high, int count,
                                 bool* spread = nullptr) {
    std::vector<std::string_view> views(page.begin(), page.end());
    std::vector<std::string> cuts;
    bool ok = FileSystem::fast_list_cuts(views, high, count, cuts);
    if (spread) *spread = ok;
    return cuts;
}

}  // namespace

// Cut points read from a page: increasing, strictly between the page's last
// key and high, one page's worth of keys apart when the keys are evenly spread
// over their own characters (digits, hex), whatever the alphabet. Keys spread
// as evenly as numbered names make pieces of nearly a page each: every key a
// piece spares is listed twice, by its page and by the next piece's.
TEST(FastListCuts, PiecesHoldAboutAPageEach) {
    struct Case {
        const char* name;
        size_t least;                   // keys a piece holds at least
        std::vector<std::string> keys;  // sorted
    };
    std::vector<Case> cases;
    {
        Case c{"numbers", 970, {}};
        char b[16];
        for (int i = 0; i < 200000; i++) snprintf(b, sizeof(b), "%09d", i), c.keys.push_back(b);
        cases.push_back(std::move(c));
    }
    {
        Case c{"hex hashes", 500, {}};
        std::mt19937_64 rng(3);
        char b[40];
        for (int i = 0; i < 200000; i++)
            snprintf(b, sizeof(b), "%016llx%016llx", (unsigned long long)rng(), (unsigned long long)rng()),
                c.keys.push_back(b);
        std::sort(c.keys.begin(), c.keys.end());
        cases.push_back(std::move(c));
    }
    {
        Case c{"hangul words", 970, {}};
        for (int i = 0; i < 200000; i++)
        {
            std::string k;
            // three digits of base 60 written with Hangul syllables
            utf32_to_utf8(std::u32string{char32_t(0xAC00 + i / 3600), char32_t(0xAC00 + i / 60 % 60),
                                         char32_t(0xAC00 + i % 60)},
                          k);
            c.keys.push_back(k);
        }
        std::sort(c.keys.begin(), c.keys.end());
        cases.push_back(std::move(c));
    }
    for (auto& c : cases) {
        for (size_t from : {size_t(0), size_t(41000), size_t(150000)}) {
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(from));
            auto page = page_of(c.keys, from, 1000);
            bool spread = false;
            auto cuts = cuts_of(page, "", 15, &spread);
            ASSERT_TRUE(spread);
            ASSERT_FALSE(cuts.empty());
            std::string prev = page.back();
            for (auto& cut : cuts) {
                EXPECT_LT(prev, cut);
                // keys in (prev, cut]: about a page (the last ones may run past the end)
                auto lo = std::upper_bound(c.keys.begin(), c.keys.end(), prev);
                auto hi = std::upper_bound(c.keys.begin(), c.keys.end(), cut);
                if (hi != c.keys.end()) {
                    EXPECT_GE(size_t(hi - lo), c.least) << cut;
                    EXPECT_LT(hi - lo, 2000) << cut;
                }
                prev = cut;
            }
            if (from == 0) { EXPECT_EQ(15u, cuts.size()); }
        }
    }
}

TEST(FastListCuts, BoundsAndFallback) {
    std::vector<std::string> nums;
    char b[16];
    for (int i = 0; i < 3000; i++) snprintf(b, sizeof(b), "%05d", i), nums.push_back(b);
    auto page = page_of(nums, 0, 1000);
    struct Case {
        std::string high;
        int count;
        size_t cuts;  // how many
    };
    const Case cases[] = {
        {"", 1, 1},
        {"", 4, 4},
        // cuts stop short of high: the rest up to it is one range
        {"02500", 8, 1},
        {"01999", 8, 1},
        // less than a page left before high: no cut
        {"01500", 8, 0},
        {"00999\x01", 8, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.high + " x" + std::to_string(c.count));
        bool spread = false;
        auto cuts = cuts_of(page, c.high, c.count, &spread);
        EXPECT_TRUE(spread);
        ASSERT_EQ(c.cuts, cuts.size());
        for (auto& cut : cuts) {
            EXPECT_LT(page.back(), cut);
            if (!c.high.empty()) { EXPECT_LT(cut, c.high); }
        }
    }
    // no spread to go by: one key, the same key twice, one character only
    bool spread = true;
    EXPECT_TRUE(cuts_of({"a"}, "", 4, &spread).empty());
    EXPECT_FALSE(spread);
    cuts_of({"a", "a"}, "", 4, &spread);
    EXPECT_FALSE(spread);
    cuts_of({"a", "aa", "aaa"}, "", 4, &spread);
    EXPECT_FALSE(spread);
    // a last key far longer than its digits: cuts still lie above it
    auto cuts = cuts_of({"a", "b" + std::string(200, 'z')}, "", 3, &spread);
    EXPECT_TRUE(spread);
    for (auto& cut : cuts) EXPECT_LT("b" + std::string(200, 'z'), cut);
}

TEST(FastListUtf8, Table) {
    struct Case {
        std::string bytes;
        bool ok;
        std::u32string cps;
    };
    const Case cases[] = {
        {"", true, U""},
        {"abc", true, U"abc"},
        {"\xED\x95\x9C\xEA\xB8\x80", true, U"\uD55C\uAE00"},
        {"\xF0\x9F\x98\x80", true, U"\U0001F600"},
        {"\xEF\xBC\x81", true, U"\uFF01"},
        {"\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},
        {"\xED\x9F\xBF", true, U"\uD7FF"},
        {"\xED\xA0\x80", false, U""},      // an encoded surrogate
        {"\xC0\xAF", false, U""},          // overlong '/'
        {"\xE0\x80\xAF", false, U""},      // overlong, three bytes
        {"\xF4\x90\x80\x80", false, U""},  // past U+10FFFF
        {"\xED\x95", false, U""},          // cut mid-character
        {"\x9C", false, U""},              // continuation byte first
        {"a\xF8\x88\x80\x80\x80", false, U""},
        {"\xE2\x28\xA1", false, U""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::u32string out;
        ASSERT_EQ(c.ok, utf8_to_utf32(c.bytes, out));
        if (!c.ok) continue;
        EXPECT_EQ(show(c.cps), show(out));
        std::string back;
        ASSERT_TRUE(utf32_to_utf8(out, back));
        EXPECT_EQ(c.bytes, back);
    }
    std::string s;
    EXPECT_FALSE(utf32_to_utf8(U"a\xDC00", s));
    EXPECT_FALSE(utf32_to_utf8(std::u32string(1, char32_t(0x110000)), s));
}

namespace {

class FastListTest : public kivstore::StoreTest {
protected:
    // Index-only keys of a given listed size; none may need JSON escaping.
    void add_keys(const std::vector<std::string>& keys, int size = 3) {
        std::string body = "{\"bucket\":\"kiv-test\",\"size\":" + std::to_string(size) + ",\"keys\":[";
        for (size_t i = 0; i < keys.size(); i++) body += (i ? ",\"" : "\"") + keys[i] + "\"";
        body += "]}";
        std::string r = store->control("POST", "/index-keys", body);
        ASSERT_NE(std::string::npos, r.find("\"added\": " + std::to_string(keys.size()))) << r.substr(0, 300);
    }

    struct Listing {
        std::map<std::string, int> keys;  // key -> times seen
        int64_t result = 0;
        int err = 0;
    };
    static int collect(void* ctx, size_t len, const char* key, int64_t size, time_t, bool) {
        auto* l = static_cast<Listing*>(ctx);
        EXPECT_EQ(3, size);
        l->keys[std::string(key, len)]++;
        return 0;
    }

    Listing fast_list(const std::string& prefix, int threads, int workers) {
        Listing l;
        std::unique_ptr<KivFastList> fl(FileSystem::new_kiv_fast_list(fs.get(), "kiv-test", prefix, threads, workers));
        EXPECT_TRUE(fl);
        if (!fl) return l;
        l.result = fl->list_objects(&l, &FastListTest::collect, -1);
        l.err = l.result < 0 ? errno : 0;
        return l;
    }

    Listing plain_list(const std::string& prefix) {
        Listing l;
        std::string token;
        do {
            if (fs->list_objects("kiv-test", prefix, &token, &FastListTest::collect, &l, 1000, true) < 0) {
                l.err = errno;
                break;
            }
        } while (!token.empty());
        return l;
    }
};

std::string utf8(const std::u32string& s) {
    std::string out;
    EXPECT_TRUE(utf32_to_utf8(s, out));
    return out;
}

}  // namespace

TEST_F(FastListTest, EmptyPrefixIsOneCallAndTheEnd) {
    reset_counters();
    LogCapture log(zentho::ALOG_INFO);
    auto l = fast_list("nothing/", 2, 4);
    EXPECT_EQ(0, l.result);
    EXPECT_TRUE(l.keys.empty());
    EXPECT_EQ(1, count("ListObjectsV2"));
    EXPECT_TRUE(log.contains("list objects done [count=0]"));
}

TEST_F(FastListTest, SmallPrefixIsOnePage) {
    std::vector<std::string> keys;
    for (int i = 0; i < 999; i++) keys.push_back("small/" + std::to_string(i));
    add_keys(keys);
    reset_counters();
    auto l = fast_list("small/", 2, 8);
    EXPECT_EQ(999, l.result);
    EXPECT_EQ(999u, l.keys.size());
    for (auto& k : keys) EXPECT_EQ(1, l.keys[k]) << k;
    EXPECT_EQ(1, count("ListObjectsV2"));
}

// Numeric keys whose midpoints are keys, the key equal to the prefix, Hangul,
// emoji, fullwidth and CJK keys, and neighbours just outside the prefix: the
// same set as the plain listing, each once, at several concurrencies.
TEST_F(FastListTest, LargeMixedPrefixListsEveryKeyOnce) {
    std::vector<std::string> keys{"mix/", "mix", "mix.", "mix0", "mi"};
    for (int i = 0; i < 100000; i++) keys.push_back("mix/" + std::to_string(i));
    const std::u32string blocks[] = {U"\uAC00", U"\U0001F600", U"\uFF01", U"\u4E00"};
    for (int b = 0; b < 4; b++) {
        for (int i = 0; i < 25000; i++) {
            // two code points of the block (Hangul: 11172 syllables), then a number
            std::u32string s{char32_t(blocks[b][0] + i % 80), char32_t(blocks[b][0] + (i / 80) % 80)};
            keys.push_back("mix/" + utf8(s) + std::to_string(i / 6400));
        }
    }
    keys.push_back("mix/" + utf8(U"\uD7FF\uE000"));
    keys.push_back("mix/~");
    keys.push_back("mix/ ");
    add_keys(keys);
    auto plain = plain_list("mix/");
    ASSERT_EQ(0, plain.err);
    ASSERT_GT(plain.keys.size(), 199000u);
    EXPECT_EQ(1u, plain.keys.count("mix/"));
    EXPECT_EQ(0u, plain.keys.count("mix0"));
    for (auto [threads, workers] : {std::pair{1, 1}, {2, 8}, {4, 16}}) {
        SCOPED_TRACE(std::to_string(threads) + " x " + std::to_string(workers));
        reset_counters();
        auto l = fast_list("mix/", threads, workers);
        EXPECT_EQ(int64_t(plain.keys.size()), l.result);
        EXPECT_EQ(plain.keys.size(), l.keys.size());
        int missing = 0, repeated = 0;
        for (auto& [k, n] : plain.keys) missing += l.keys.count(k) == 0;
        for (auto& [k, n] : l.keys) repeated += n != 1;
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, repeated);
        for (const char* k : {"mix/", "mix/5", "mix/50000", "mix/99999"}) EXPECT_EQ(1, l.keys[k]) << k;
        if (workers > 1) { EXPECT_GT(count("ListObjectsV2"), 200); }
    }
}

// Numbered names are spread evenly, so each piece cut after a page holds nearly
// a page and takes one request: about as many requests as the plain listing's
// 200 pages, plus the pieces cut past the last key (up to 7 at 8 workers);
// pieces sparing a tenth of a page made 217-226. Every key comes once.
TEST_F(FastListTest, NumberedKeysTakeAboutOneRequestAPage) {
    std::vector<std::string> keys;
    char b[32];
    for (int i = 0; i < 200000; i++) snprintf(b, sizeof(b), "numbered/%07d", i), keys.push_back(b);
    add_keys(keys);
    reset_counters();
    auto l = fast_list("numbered/", 1, 8);
    EXPECT_EQ(int64_t(keys.size()), l.result);
    ASSERT_EQ(keys.size(), l.keys.size());
    for (auto& [k, n] : l.keys) EXPECT_EQ(1, n) << k;
    EXPECT_LE(count("ListObjectsV2"), 214);
}

// Pages of evenly spread names cut pieces of nearly a page; a dense run of
// keys inside one of them (thousands where the names promise ten) and a gap
// after it must still be listed once each, as the plain listing has them.
TEST_F(FastListTest, EvenPagesBeforeADenseRunListEveryKeyOnce) {
    std::vector<std::string> keys;
    char b[48];
    for (int i = 0; i < 30000; i++) snprintf(b, sizeof(b), "burst/%07d", i * 10), keys.push_back(b);
    for (int i = 0; i < 20000; i++) snprintf(b, sizeof(b), "burst/0150000-%05d", i), keys.push_back(b);
    for (int i = 0; i < 3000; i++) snprintf(b, sizeof(b), "burst/9%06d", i * 300), keys.push_back(b);
    add_keys(keys);
    auto plain = plain_list("burst/");
    ASSERT_EQ(0, plain.err);
    ASSERT_EQ(keys.size(), plain.keys.size());
    for (auto [threads, workers] : {std::pair{1, 4}, {2, 8}}) {
        SCOPED_TRACE(std::to_string(threads) + " x " + std::to_string(workers));
        auto l = fast_list("burst/", threads, workers);
        EXPECT_EQ(int64_t(keys.size()), l.result);
        EXPECT_EQ(plain.keys, l.keys);
    }
}

std::string b64url(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
        for (size_t j = 0; j < 4; j++) out += i + j <= in.size() ? abc[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// The start-after values of the listing requests in the journal, in order
// ("" for a request without one, or one that continues with a token).
std::vector<std::string> first_page_starts(const std::string& journal) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = journal.find("{\"op\": \"", at)) != std::string::npos; at++) {
        if (journal.compare(at + 8, 14, "ListObjectsV2\"") != 0) continue;
        size_t q = journal.find("\"query\": \"", at) + 10;
        std::string query = journal.substr(q, journal.find('"', q) - q);
        std::string start;
        size_t p = query.find("start-after=");
        if (p != std::string::npos && query.find("continuation-token=") == std::string::npos) {
            std::string enc = query.substr(p + 12, query.find('&', p) - p - 12);
            for (size_t i = 0; i < enc.size(); i++) {
                if (enc[i] == '%' && i + 2 < enc.size()) {
                    start += char(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    start += enc[i];
                }
            }
        }
        out.push_back(start);
    }
    return out;
}

// A page with no keys but a continuation token says nothing about the range:
// the listing goes on with the token and every key still comes once. One
// worker makes the order of requests repeatable; each run answers a different
// first page of a split-off range with such an empty page. Two key sets: one
// cut by the spread of its pages, one whose pages show no spread (every key
// one letter repeated), cut at midpoints.
TEST_F(FastListTest, EmptyPageWithTokenContinues) {
    const std::string abc = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    struct Set {
        std::string prefix;
        std::vector<std::string> keys;
        size_t min_firsts;
    } sets[] = {{"emp/", {}, 3}, {"emq/", {}, 1}};
    for (int i = 0; i < 9000; i++)
        sets[0].keys.push_back("emp/" + std::string{abc[i / 3844 % 62], abc[i / 62 % 62], abc[i % 62]});
    for (int n = 1; n <= 1020; n++) sets[1].keys.push_back("emq/" + std::string(n, 'a'));
    for (auto& set : sets) {
        SCOPED_TRACE(set.prefix);
        add_keys(set.keys);
        reset_counters();
        auto clean = fast_list(set.prefix, 1, 1);
        ASSERT_EQ(int64_t(set.keys.size()), clean.result);
        auto starts = first_page_starts(store->requests());
        std::vector<int> firsts;
        for (size_t i = 0; i < starts.size(); i++)
            if (!starts[i].empty()) firsts.push_back(int(i));
        ASSERT_GE(firsts.size(), set.min_firsts);
        for (int i : firsts) {
            SCOPED_TRACE(i);
            store->clear_rules();
            rule(R"({"op":"ListObjectsV2","count":1,"status":200,"skip":)" + std::to_string(i) +
                 R"(,"body":"<ListBucketResult><NextContinuationToken>)" + b64url("x" + starts[i]) +
                 R"(</NextContinuationToken></ListBucketResult>"})");
            auto l = fast_list(set.prefix, 1, 1);
            EXPECT_EQ(int64_t(set.keys.size()), l.result);
            int missing = 0, repeated = 0;
            for (auto& k : set.keys) missing += l.keys.count(k) == 0;
            for (auto& [k, n] : l.keys) repeated += n != 1;
            EXPECT_EQ(0, missing);
            EXPECT_EQ(0, repeated);
        }
        store->clear_rules();
    }
}

// A failing page ends the whole listing with its errno, never with a short
// listing that passes for complete.
TEST_F(FastListTest, FailingPageReachesTheConsumer) {
    std::vector<std::string> keys;
    for (int i = 0; i < 20000; i++) keys.push_back("fail/" + std::to_string(i));
    add_keys(keys);
    struct Case {
        std::string rule;
        int err;
    };
    const Case cases[] = {
        {R"({"op":"ListObjectsV2","skip":3,"count":1,"status":403,"code":"AccessDenied"})", EPERM},
        {R"({"op":"ListObjectsV2","skip":3,"count":1000,"status":500,"code":"InternalError"})", EIO},
        // a key that decodes to a surrogate is no valid key
        {R"({"op":"ListObjectsV2","skip":3,"count":1,"status":200,"body":)"
         R"("<ListBucketResult><Contents><Key>fail/&#xD800;</Key><Size>3</Size></Contents>)"
         R"(<NextContinuationToken>x</NextContinuationToken></ListBucketResult>"})",
         EILSEQ},
        // every key is checked, not only the last one of a page
        {R"({"op":"ListObjectsV2","skip":3,"count":1,"status":200,"body":)"
         R"("<ListBucketResult><Contents><Key>fail/&#xD800;</Key><Size>3</Size></Contents>)"
         R"(<Contents><Key>fail/zz</Key><Size>3</Size></Contents>)"
         R"(<NextContinuationToken>x</NextContinuationToken></ListBucketResult>"})",
         EILSEQ},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        store->clear_rules();
        rule(c.rule);
        LogCapture log(zentho::ALOG_INFO);
        auto l = fast_list("fail/", 2, 4);
        EXPECT_EQ(-1, l.result);
        EXPECT_EQ(c.err, l.err);
        EXPECT_LT(l.keys.size(), keys.size());
        EXPECT_TRUE(log.contains("list objects failed "));
    }
}

// Answers a peer or a proxy on the way may give to a listing page: each is
// either read whole (chunked framing) or read again (a body cut short), or
// fails both listers; none may end a listing short as if it were complete.
TEST_F(FastListTest, HostileAnswersAreReadAgainOrFailBothListers) {
    std::vector<std::string> keys;
    char name[32];
    for (int i = 0; i < 3000; i++) {
        snprintf(name, sizeof(name), "hx/%05d", i);
        keys.push_back(name);
    }
    add_keys(keys);
    const std::string page2 = R"({"op":"ListObjectsV2","skip":1,)";
    struct Case {
        const char* name;
        std::string rule;
        int err;  // 0: every key once
    } cases[] = {
        {"chunked pages", R"({"op":"ListObjectsV2","count":1000,"chunked":true,"chunk_size":97})", 0},
        {"chunked pages in one chunk", R"({"op":"ListObjectsV2","count":1000,"chunked":true})", 0},
        {"reset inside the body once", page2 + R"("count":1,"reset_after":300})", 0},
        {"closed after the header once", page2 + R"("count":1,"close_after_header":true})", 0},
        {"error document with 200 once", page2 + R"("count":1,"status":200,"code":"InternalError"})", 0},
        {"reset inside the body every time", page2 + R"("count":1000,"reset_after":300})", ECONNRESET},
        {"error document with 200 every time", page2 + R"("count":1000,"status":200,"code":"InternalError"})", EIO},
        {"another document with 200", page2 + R"("count":1,"status":200,"body":"<ListAllMyBucketsResult/>"})", EIO},
        {"an error document after a listing",
         page2 + R"("count":1,"status":200,"body":"<ListBucketResult></ListBucketResult><Error/>"})", EIO},
        {"empty body with 200", page2 + R"("count":1,"status":200,"body":""})", EINVAL},
        {"more keys said to follow, without a token",
         page2 + R"("count":1,"status":200,"body":"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"})",
         EIO},
        // cut at the NUL, each would pass for the stored key hx/00001
        {"a key holding a NUL character",
         page2 + R"("count":1,"status":200,"body":"<ListBucketResult><Contents><Key>hx/00001&#0;x</Key><Size>3</Size>)"
                 R"(</Contents><NextContinuationToken>t</NextContinuationToken></ListBucketResult>"})",
         EILSEQ},
        {"a key holding a NUL character in hex",
         page2 + R"("count":1,"status":200,"body":"<ListBucketResult><Contents><Key>hx/00001&#x0;</Key><Size>3</Size>)"
                 R"(</Contents></ListBucketResult>"})",
         EILSEQ},
    };
    for (auto& c : cases) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : " plain"));
            store->clear_rules();
            rule(c.rule);
            LogCapture log;
            auto l = fast ? fast_list("hx/", 2, 4) : plain_list("hx/");
            EXPECT_EQ(c.err, l.err);
            int repeated = 0;
            for (auto& [k, n] : l.keys) repeated += n != 1;
            EXPECT_EQ(0, repeated);
            if (c.err == 0) {
                EXPECT_EQ(keys.size(), l.keys.size());
                if (fast) { EXPECT_EQ(int64_t(keys.size()), l.result); }
            } else {
                EXPECT_LT(l.keys.size(), keys.size());
                if (fast) { EXPECT_EQ(-1, l.result); }
            }
            for (auto& [k, n] : l.keys) EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), k)) << k;
        }
    }
}

TEST_F(FastListTest, StopEndsTheConsumerAndDestructionJoins) {
    std::vector<std::string> keys;
    for (int i = 0; i < 30000; i++) keys.push_back("stop/" + std::to_string(i));
    add_keys(keys);
    ASSERT_NE("", store->control("PUT", "/settings", R"({"list_page_delay_ms":100})"));
    std::unique_ptr<KivFastList> fl(FileSystem::new_kiv_fast_list(fs.get(), "kiv-test", "stop/", 2, 4));
    ASSERT_TRUE(fl);
    Listing l;
    EXPECT_EQ(10, fl->list_objects(&l, &FastListTest::collect, 10));
    fl->stop();
    EXPECT_EQ(0, fl->list_objects(&l, &FastListTest::collect, -1));
    uint64_t t0 = zentho::update_now();
    fl.reset();
    EXPECT_LT(zentho::update_now() - t0, 5000000u);
    EXPECT_EQ(10u, l.keys.size());
    store->control("PUT", "/settings", R"({"list_page_delay_ms":0})");
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
