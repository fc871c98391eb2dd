// The dataset's archive cache against the local store: every name is served
// by its own archive, an archive held by a user outlives its eviction, names
// open side by side, and a closed name is opened again.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "dataset/dataset.h"
#include "kivstore_support.h"
#include "tar/tar_archive.h"
#include "tar/tar_test_support.h"

using tartest::write_file;

namespace {

// Fixture pairing the local store from StoreTest with a dataset opened against its endpoint, fixed
// credentials and a configuration that logs under the temporary directory.
class DatasetTarTest : public kivstore::StoreTest {
protected:
    void SetUp() override {
        kivstore::StoreTest::SetUp();
        std::string config = tmp / "config.json";
        write_file(config, "{\"logLevel\": 1, \"logPath\": \"" + (tmp / "log/") + "\", \"auditPath\": \"\"}");
        std::string error;
        // The dataset takes the new credentials object; on failure ds stays null and error says
        // why.
        ds.reset(new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 0, "", 1, error));
        ASSERT_TRUE(ds) << error;
    }
    void TearDown() override {
        // The dataset is dropped before the base teardown runs, so it never outlives the store it
        // talks to.
        ds.reset();
        kivstore::StoreTest::TearDown();
    }

    // kiv-test/c/<n>.tar holding one file whose bytes are "member of <n>"
    void make_archive(int n) {
        std::string src = tmp / ("src" + std::to_string(n));
        write_file(src + "/f", "member of " + std::to_string(n));
        std::string name = "kiv://kiv-test/c/" + std::to_string(n);
        // Packs the directory src into the archive and index objects; 0 means success.
        ASSERT_EQ(ds->gen_tar_archive(name + ".tar", name + ".idx", src, false), 0);
    }
    // Pointer identity of the returned shared_ptr shows whether the cache served an archive it
    // already held or opened a new one.
    std::shared_ptr<tar::TarArchive> archive(int n) {
        std::string error, name = "c/" + std::to_string(n);
        auto a = ds->open_tar_archive("kiv-test", name + ".tar", name + ".idx", error);
        EXPECT_TRUE(a) << error;
        return a;
    }
    static std::string first_member(tar::TarArchive* a) {
        std::unique_ptr<tar::TarArchiveFile> m(a->open(0));
        if (!m) return "<none>";
        std::string data(m->size(), '\0');
        if (m->pread(data.data(), data.size(), 0) != ssize_t(data.size())) return "<short>";
        return data;
    }

    tartest::TempDir tmp;
    std::unique_ptr<DataSet> ds;
};

}  // namespace

TEST_F(DatasetTarTest, EachNameHasItsOwnArchiveAndHoldersOutliveEviction) {
    // Two more names than the cache holds, so opening names 1 to n-1 after name 0 pushes name 0
    // out of the cache.
    const int n = int(DataSet::TAR_CACHE_SIZE) + 2;
    for (int i = 0; i < n; ++i) make_archive(i);

    std::shared_ptr<tar::TarArchive> held = archive(0);
    ASSERT_TRUE(held);
    EXPECT_EQ(archive(0), held) << "a cached name is served by the same archive";
    for (int i = 1; i < n; ++i) {
        auto a = archive(i);
        ASSERT_TRUE(a);
        EXPECT_EQ(first_member(a.get()), "member of " + std::to_string(i));
    }
    // name 0 was evicted: a new archive serves it, the held one still reads
    std::shared_ptr<tar::TarArchive> again = archive(0);
    ASSERT_TRUE(again);
    EXPECT_NE(again, held);
    EXPECT_EQ(first_member(held.get()), "member of 0");
    EXPECT_EQ(first_member(again.get()), "member of 0");
    // Dropping the last outside holder of the evicted archive must not disturb the archive now
    // cached for name 0.
    held.reset();

    // Reads through open_ro with the index key, mixing cached and evicted names and repeating 3;
    // UINT64_MAX asks for the whole member.
    for (int i : {3, n - 1, 0, 3}) {
        std::unique_ptr<IDataObject> obj(ds->open_ro("kiv-test", "c/" + std::to_string(i) + ".tar", 0, 3,
                                                     "c/" + std::to_string(i) + ".idx"));
        ASSERT_GE(obj->size, 0) << obj->label;
        std::unique_ptr<IBuffer> b(obj->read(UINT64_MAX));
        ASSERT_TRUE(b);
        EXPECT_EQ(std::string(static_cast<char*>(b->data), b->size), "member of " + std::to_string(i));
    }
}

TEST_F(DatasetTarTest, OneSlowOpeningHoldsUpNeitherOtherNamesNorLoadsItsOwnTwice) {
    for (int i = 0; i < 2; ++i) make_archive(i);
    // the first request about archive 0's index is answered late
    ASSERT_TRUE(store->rule(R"({"key":"c/0.idx","delay_ms":2000,"count":1})"));
    store->reset_counters();
    std::atomic<int> slow_done{0};
    std::shared_ptr<tar::TarArchive> slow[2];
    std::thread openers[2];
    for (int t = 0; t < 2; ++t)
        openers[t] = std::thread([&, t] {
            slow[t] = archive(0);
            slow_done++;
        });
    // both callers of name 0 are on their way (the first waits on the store)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto other = archive(1);
    // If name 1 returns while neither opener has finished, its opening did not wait behind the
    // 2-second delay.
    bool other_first = slow_done == 0;
    for (auto& t : openers) t.join();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other_first) << "archive 1 waited for archive 0's opening";
    EXPECT_EQ(first_member(other.get()), "member of 1");
    ASSERT_TRUE(slow[0] && slow[1]);
    // Equal pointers show the second caller waited for the first's opening instead of loading the
    // archive again.
    EXPECT_EQ(slow[0], slow[1]) << "the callers of one name share one opening";
    EXPECT_EQ(first_member(slow[0].get()), "member of 0");
    // Removes the delay rule so it cannot reach later tests.
    store->clear_rules();
}

TEST_F(DatasetTarTest, AClosedNameIsOpenedAgainAndItsHoldersKeepTheirs) {
    make_archive(0);
    // close_tar_archive returns false for a name that is not cached; the name covers both keys, so
    // the same archive key with another index key is a different name.
    EXPECT_FALSE(ds->close_tar_archive("kiv-test", "c/0.tar", "c/0.idx")) << "nothing open yet";
    auto held = archive(0);
    ASSERT_TRUE(held);
    EXPECT_EQ(ds->cached_tar_archives(), 1u);
    EXPECT_FALSE(ds->close_tar_archive("kiv-test", "c/0.tar", "c/1.idx")) << "another name";
    EXPECT_TRUE(ds->close_tar_archive("kiv-test", "c/0.tar", "c/0.idx"));
    EXPECT_EQ(ds->cached_tar_archives(), 0u);
    // A holder keeps reading after its name is closed; the next open builds a new archive.
    EXPECT_EQ(first_member(held.get()), "member of 0");
    auto again = archive(0);
    ASSERT_TRUE(again);
    EXPECT_NE(again, held);
    EXPECT_EQ(first_member(again.get()), "member of 0");
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
