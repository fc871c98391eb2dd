// The dataset's archive cache against the local store: every name is served
// by its own archive, and an archive held by a user outlives its eviction.

#include <gtest/gtest.h>

#include <memory>

#include "dataset/dataset.h"
#include "kivstore_support.h"
#include "tar/tar_archive.h"
#include "tar/tar_test_support.h"

using tartest::write_file;

namespace {

class DatasetTarTest : public kivstore::StoreTest {
protected:
    void SetUp() override {
        kivstore::StoreTest::SetUp();
        std::string config = tmp / "config.json";
        write_file(config, "{\"logLevel\": 1, \"logPath\": \"" + (tmp / "log/") + "\", \"auditPath\": \"\"}");
        std::string error;
        ds.reset(new_kiv_dataset(store->endpoint(), new kivstore::FixedCreds, config, 0, "", 1, error));
        ASSERT_TRUE(ds) << error;
    }
    void TearDown() override {
        ds.reset();
        kivstore::StoreTest::TearDown();
    }

    // kiv-test/c/<n>.tar holding one file whose bytes are "member of <n>"
    void make_archive(int n) {
        std::string src = tmp / ("src" + std::to_string(n));
        write_file(src + "/f", "member of " + std::to_string(n));
        std::string name = "kiv://kiv-test/c/" + std::to_string(n);
        ASSERT_EQ(ds->gen_tar_archive(name + ".tar", name + ".idx", src, false), 0);
    }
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
    held.reset();

    for (int i : {3, n - 1, 0, 3}) {
        std::unique_ptr<IDataObject> obj(ds->open_ro("kiv-test", "c/" + std::to_string(i) + ".tar", 0, 3,
                                                     "c/" + std::to_string(i) + ".idx"));
        ASSERT_GE(obj->size, 0) << obj->label;
        std::unique_ptr<IBuffer> b(obj->read(UINT64_MAX));
        ASSERT_TRUE(b);
        EXPECT_EQ(std::string(static_cast<char*>(b->data), b->size), "member of " + std::to_string(i));
    }
}

int main(int argc, char** argv) { return kivstore::test_main(argc, argv); }
