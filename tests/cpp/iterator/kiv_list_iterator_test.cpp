// The listing iterator against the local object store.

#include "iterator/kiv_list_iterator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivstore_support.h"
#include "zentho/thread/current.h"

namespace {

class KivListIteratorTest : public kivstore::StoreTest {
protected:
    // n keys prefix + "k0000".. as server-side copies of one 3-byte object.
    void make_keys(const std::string& prefix, int n) {
        ASSERT_EQ(0, put("/kiv-test/" + prefix + "seed", "abc"));
        for (int i = 1; i < n; i++) {
            char name[16];
            snprintf(name, sizeof(name), "k%04d", i);
            ASSERT_EQ(0, copy("kiv-test", prefix + name, "/kiv-test/" + prefix + "seed"));
        }
    }
    std::unique_ptr<IDataObjectIterator> list(const std::string& prefix, bool fast = false, bool keep_empty = false) {
        return std::unique_ptr<IDataObjectIterator>(new_kiv_iterator(
            fs.get(), fs.get(), {.bucket = "kiv-test", .prefix = prefix, .fast = fast, .keep_empty = keep_empty}));
    }
};

}  // namespace

TEST_F(KivListIteratorTest, PagesYieldEveryDataObjectOnce) {
    make_keys("many/", 1100);
    ASSERT_EQ(0, fs->mkdir("/kiv-test/many/dir", 0755));   // "many/dir/", empty
    ASSERT_EQ(0, put("/kiv-test/many/full-dir/", "xyz"));  // ends in "/" though not empty
    ASSERT_EQ(0, put("/kiv-test/many/empty", ""));
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        reset_counters();
        auto it = list("many/", fast);
        ASSERT_TRUE(it);
        EXPECT_EQ(0u, it->length);
        EXPECT_FALSE(it->include_errors);
        std::map<std::string, int> seen;
        std::unique_ptr<IDataObject> first;
        while (IDataObject* o = it->next()) {
            EXPECT_EQ(3, o->size) << o->key;
            EXPECT_EQ("", o->label);
            seen[o->key]++;
            if (!first)
                first.reset(o);
            else
                delete o;
        }
        EXPECT_EQ(nullptr, it->next());
        EXPECT_EQ(1100u, seen.size());
        for (auto& [key, n] : seen) EXPECT_EQ(1, n) << key;
        EXPECT_EQ(1u, seen.count("/kiv-test/many/seed"));
        EXPECT_EQ(1u, seen.count("/kiv-test/many/k1099"));
        // fast: the first page, its continuation up to the first cut, and the two pieces cut
        // above it from the page's spread (one request each: every piece holds under a page)
        EXPECT_EQ(fast ? 4 : 2, count("ListObjectsV2")) << store->requests();
        EXPECT_EQ(1100u, static_cast<KivListIterator*>(it.get())->list_count());
        // listed objects open nothing until read; they read through the object file system
        EXPECT_EQ(0, count("GetObject") + count("HeadObject"));
        auto* b = first->read(UINT64_MAX);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ("abc", std::string(static_cast<char*>(b->data), b->size));
        release_buffer(b);
    }
}

// Zero-size objects only when asked for; directory placeholders never.
TEST_F(KivListIteratorTest, KeepEmptyListsZeroSizeObjects) {
    ASSERT_EQ(0, put("/kiv-test/ke/data", "abc"));
    ASSERT_EQ(0, put("/kiv-test/ke/empty", ""));
    ASSERT_EQ(0, put("/kiv-test/ke/sub/empty-too", ""));
    ASSERT_EQ(0, fs->mkdir("/kiv-test/ke/dir", 0755));
    ASSERT_EQ(0, put("/kiv-test/ke/full-dir/", "xyz"));
    struct Case {
        bool fast, keep_empty;
        std::map<std::string, int64_t> objects;
    } cases[] = {
        {false, false, {{"/kiv-test/ke/data", 3}}},
        {true, false, {{"/kiv-test/ke/data", 3}}},
        {false, true, {{"/kiv-test/ke/data", 3}, {"/kiv-test/ke/empty", 0}, {"/kiv-test/ke/sub/empty-too", 0}}},
        {true, true, {{"/kiv-test/ke/data", 3}, {"/kiv-test/ke/empty", 0}, {"/kiv-test/ke/sub/empty-too", 0}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.fast ? "fast" : "plain") + (c.keep_empty ? " keep_empty" : ""));
        auto it = list("ke/", c.fast, c.keep_empty);
        std::map<std::string, int64_t> seen;
        while (IDataObject* o = it->next()) {
            EXPECT_FALSE(o->key.empty()) << o->size << " " << o->label;
            EXPECT_TRUE(seen.emplace(o->key, o->size).second) << o->key;
            if (o->size == 0) {
                // an empty object reads as empty, not as a failure
                auto* b = o->read(UINT64_MAX);
                ASSERT_NE(nullptr, b) << o->key;
                EXPECT_EQ(0u, b->size);
                release_buffer(b);
            }
            delete o;
        }
        EXPECT_EQ(c.objects, seen);
    }
}

TEST_F(KivListIteratorTest, EmptyPrefixEndsAtOnce) {
    auto it = list("nothing-here/");
    EXPECT_EQ(nullptr, it->next());
    EXPECT_EQ(nullptr, it->next());
}

TEST_F(KivListIteratorTest, ListingErrorComesAfterTheListedObjects) {
    make_keys("err/", 1100);
    // the second page fails on every attempt
    rule(R"({"op":"ListObjectsV2","skip":1,"count":4,"status":500,"code":"InternalError"})");
    LogCapture log(zentho::ALOG_INFO);
    auto it = list("err/");
    int objects = 0;
    IDataObject* o;
    while ((o = it->next()) && o->size >= 0) {
        EXPECT_GT(o->size, 0);
        objects++;
        delete o;
    }
    EXPECT_EQ(1000, objects);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ("", o->key);
    EXPECT_EQ(-EIO, o->size);
    EXPECT_EQ("failed to list objects: HTTP 500, Code: InternalError, Message: injected fault, RequestId: ",
              o->label.substr(0, 91));
    delete o;
    EXPECT_EQ(nullptr, it->next());
    it.reset();
    EXPECT_TRUE(log.contains("list error, break"));
    EXPECT_FALSE(log.contains("kiv list objects finished"));
}

TEST_F(KivListIteratorTest, DestroyWhileListingStopsPromptlyAndKeepsHandedOutObjects) {
    // three pages, so that the listing never ends by itself here
    make_keys("stop/", 2100);
    ASSERT_NE("", store->control("PUT", "/settings", R"({"list_page_delay_ms":300})"));
    // taken: 1 while the first page is being queued, 1000 while the second is on its way
    for (int taken : {1, 1000}) {
        SCOPED_TRACE(taken);
        LogCapture log(zentho::ALOG_INFO);
        auto it = list("stop/");
        std::unique_ptr<IDataObject> held(it->next());
        ASSERT_TRUE(held);
        for (int i = 1; i < taken; i++) {
            std::unique_ptr<IDataObject> o(it->next());
            ASSERT_TRUE(o && o->size > 0);
        }
        uint64_t t0 = zentho::update_now();
        it.reset();
        uint64_t took = zentho::update_now() - t0;
        EXPECT_LT(took, 5000000u);
        // every listed object was handed out or destroyed with the queue
        std::string text = log.text();
        size_t at = text.find("destruct KivListIterator");
        ASSERT_NE(std::string::npos, at) << text;
        int cleared = 0;
        for (int i = 0; i < 2; i++) {
            at = text.find("clear_queue:[count=", at);
            ASSERT_NE(std::string::npos, at) << text;
            cleared += atoi(text.c_str() + at + strlen("clear_queue:[count="));
            at++;
        }
        at = text.find("destruct KivListIterator done [list_from_kiv_count=");
        ASSERT_NE(std::string::npos, at) << text;
        int listed = atoi(text.c_str() + at + strlen("destruct KivListIterator done [list_from_kiv_count="));
        EXPECT_NE(std::string::npos, text.find("[list_count=" + std::to_string(taken) + "]"));
        EXPECT_EQ(listed, taken + cleared);
        // the page that arrived after the stop added nothing
        if (taken == 1000) { EXPECT_EQ(1000, listed); }
        EXPECT_FALSE(log.contains("kiv list objects finished"));
        auto* b = held->read(UINT64_MAX);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ("abc", std::string(static_cast<char*>(b->data), b->size));
        release_buffer(b);
    }
    store->control("PUT", "/settings", R"({"list_page_delay_ms":0})");
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }

// Pages a store may give that would keep a listing going: a page marked final
// ends it whatever token it carries, and a token that came before fails it
// (naming bucket, prefix and token) instead of listing the same keys again.
TEST_F(KivListIteratorTest, FinalPagesEndAndRepeatedTokensFailBothListers) {
    auto page = [](const std::string& key, const std::string& truncated, const std::string& token) {
        return R"({"op":"ListObjectsV2","count":1,"status":200,"body":"<ListBucketResult><Contents><Key>)" + key +
               "</Key><Size>3</Size></Contents><IsTruncated>" + truncated +
               "</IsTruncated><NextContinuationToken>" + token + R"(</NextContinuationToken></ListBucketResult>"})";
    };
    auto forever = [&](const std::string& key, const std::string& token) {
        std::string r = page(key, "true", token);
        return r.replace(r.find("\"count\":1"), 9, "\"count\":100000");
    };
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        std::vector<std::string> keys;  // handed out before the end or the error
        std::string token;              // the repeated one; empty: the listing ends
        bool fast_too;                  // the fast lister lists pieces side by side: pages in turn are plain only
    } cases[] = {
        {"final page with a token", {page("rt/a", "false", "more")}, {"/kiv-test/rt/a"}, "", true},
        {"one token forever", {forever("rt/a", "again")}, {"/kiv-test/rt/a"}, "again", true},
        {"two tokens in a cycle",
         {page("rt/a", "true", "one"), page("rt/b", "true", "two"), page("rt/c", "true", "one")},
         {"/kiv-test/rt/a", "/kiv-test/rt/b"},
         "one",
         false},
    };
    for (auto& c : cases) {
        for (bool fast : {false, true}) {
            if (fast && !c.fast_too) continue;
            SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : " plain"));
            store->clear_rules();
            for (auto& r : c.rules) rule(r);
            reset_counters();
            auto it = list("rt/", fast);
            std::vector<std::string> keys;
            IDataObject* o;
            while ((o = it->next()) && o->size >= 0) {
                keys.push_back(o->key);
                delete o;
            }
            std::unique_ptr<IDataObject> last(o);
            if (c.token.empty()) {
                EXPECT_EQ(nullptr, last.get()) << last->label;
                EXPECT_EQ(1, count("ListObjectsV2"));
            } else {
                ASSERT_NE(nullptr, last.get());
                EXPECT_EQ(-EIO, last->size);
                EXPECT_NE(std::string::npos, last->label.find("the same next token was received twice")) << last->label;
                EXPECT_NE(std::string::npos, last->label.find("kiv://kiv-test/rt/")) << last->label;
                EXPECT_NE(std::string::npos, last->label.find("'" + c.token + "'")) << last->label;
                EXPECT_EQ(nullptr, it->next());
                EXPECT_LE(count("ListObjectsV2"), 64);
            }
            // the fast lister splits the key space: pieces after the first page see other answers
            if (!fast) { EXPECT_EQ(c.keys, keys); }
        }
    }
    store->clear_rules();
}
