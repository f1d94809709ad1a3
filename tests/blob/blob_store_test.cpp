// The blob store on a real temporary folder: paths, store/get/delete, a torn
// write that must not count as stored, and the hourly delivery budget.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/util/error.hpp"

namespace fs = std::filesystem;
using nimbrel::blob::BlobStore;
using nimbrel::blob::compute_blob_id;
using nimbrel::blob::DeliveryBudget;
using nimbrel::crypto::Bytes;
using nimbrel::crypto::Key32;

namespace {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("nimbrel-blob-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Key32 filled(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

std::size_t files_under(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) ++n;
    return n;
}

}  // namespace

TEST(BlobStore, OpenCreatesFolderAndPathsAreLowercaseHex) {
    TempDir dir;
    auto store = BlobStore::open(dir.path() / "identity", nimbrel::runtime::system_clock());
    EXPECT_TRUE(fs::is_directory(dir.path() / "identity" / "blobs"));
    std::string name;
    for (int i = 0; i < 32; ++i) name += "ab";
    EXPECT_EQ(store->blob_path(filled(0xab)), dir.path() / "identity" / "blobs" / "ab" / name);
    Key32 id = filled(0);
    id[0] = 0x3f;
    EXPECT_EQ(store->blob_path(id).parent_path().filename(), "3f");
    EXPECT_FALSE(store->file_path(id));
}

TEST(BlobStore, StoreTwiceKeepsTheFirstAndDeleteTwice) {
    TempDir dir;
    auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
    const Bytes bytes = {1, 2, 3};
    const Key32 id = compute_blob_id(bytes);

    EXPECT_FALSE(store->has(id));
    EXPECT_FALSE(store->get(id));
    EXPECT_FALSE(store->delete_blob(id));

    EXPECT_TRUE(store->store(id, bytes));
    EXPECT_FALSE(store->store(id, Bytes{9, 9}));  // other bytes: untouched
    EXPECT_EQ(*store->get(id), bytes);
    EXPECT_EQ(store->file_path(id), store->blob_path(id));
    EXPECT_EQ(files_under(dir.path()), 1u);  // no temporary file left behind

    EXPECT_TRUE(store->delete_blob(id));
    EXPECT_FALSE(store->delete_blob(id));
    EXPECT_FALSE(store->has(id));

    const Bytes empty;
    EXPECT_TRUE(store->store(compute_blob_id(empty), empty));
    EXPECT_EQ(store->get(compute_blob_id(empty))->size(), 0u);
}

// Reads racing deletions and stores of the same blob see it whole or absent,
// never an error for a file removed under them.
TEST(BlobStore, ABlobDeletedDuringAReadIsAbsent) {
    TempDir dir;
    auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
    const Bytes bytes(4096, 7);
    const Key32 id = compute_blob_id(bytes);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; i < 300; ++i) {
            store->store(id, bytes);
            store->delete_blob(id);
        }
        done = true;
    });
    while (!done) {
        std::optional<Bytes> got;
        EXPECT_NO_THROW(got = store->get(id));
        if (got) EXPECT_EQ(*got, bytes);
    }
    churn.join();
    EXPECT_FALSE(store->get(id));
}

TEST(BlobStore, TornWriteIsNotStored) {
    TempDir dir;
    auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
    const Bytes big(256 * 1024, 0x77);
    const Key32 id = compute_blob_id(big);

    // A file-size limit makes the write stop part-way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        store->store(id, big);
    } catch (const nimbrel::Error& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error, std::system_category().message(EFBIG));
    EXPECT_FALSE(store->has(id));
    EXPECT_EQ(files_under(dir.path()), 0u);
    EXPECT_TRUE(store->store(id, big));
    EXPECT_EQ(*store->get(id), big);
}

TEST(BlobStore, LeftoversOfAnInterruptedWriteAreRemovedAtOpen) {
    TempDir dir;
    const Key32 id = filled(0x12);
    {
        auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
        fs::create_directories(store->blob_path(id).parent_path());
        std::ofstream(store->blob_path(id).parent_path() / ".partial-0011223344556677") << "half";
    }
    auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
    EXPECT_FALSE(store->has(id));
    EXPECT_EQ(files_under(dir.path()), 0u);
}

TEST(BlobStore, FileSystemFailuresAreErrorsWithTheSystemText) {
    TempDir dir;
    auto store = BlobStore::open(dir.path(), nimbrel::runtime::system_clock());
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const nimbrel::Error& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    // A file where the two-digit folder belongs.
    std::ofstream(store->base_dir() / "01") << "x";
    EXPECT_EQ(message([&] { store->store(filled(0x01), Bytes{1}); }), std::system_category().message(ENOTDIR));
    // A folder where a blob file belongs: present, but it cannot be read or unlinked.
    fs::create_directories(store->blob_path(filled(0x02)));
    EXPECT_TRUE(store->has(filled(0x02)));
    EXPECT_EQ(message([&] { store->get(filled(0x02)); }), std::system_category().message(EISDIR));
    EXPECT_EQ(message([&] { store->delete_blob(filled(0x02)); }), std::system_category().message(EISDIR));
}

TEST(DeliveryBudget, UnlimitedUntilSet) {
    DeliveryBudget b;
    EXPECT_TRUE(b.consume(10ULL << 30, 1'700'000'000'000ULL));
    EXPECT_TRUE(b.consume(0, 0));
}

TEST(DeliveryBudget, HourlyWindow) {
    DeliveryBudget b;
    const std::uint64_t t0 = 1'000'000;
    b.set(1000, t0);
    EXPECT_TRUE(b.consume(600, t0));
    EXPECT_FALSE(b.consume(500, t0 + 1));
    EXPECT_EQ(b.remaining(), 400u);
    EXPECT_TRUE(b.consume(400, t0 + 2));
    EXPECT_FALSE(b.consume(1, t0 + 3));
    EXPECT_TRUE(b.consume(0, t0 + 3));
    EXPECT_FALSE(b.consume(1, t0 + 3'599'999));  // still the old hour
    EXPECT_FALSE(b.consume(1001, t0 + 3'600'000));
    EXPECT_TRUE(b.consume(1000, t0 + 3'600'000));  // refilled, not carried over
}

TEST(DeliveryBudget, ClockSetBackWaitsForTheWindowStartPlusAnHour) {
    DeliveryBudget b;
    const std::uint64_t t0 = 10'000'000;
    b.set(100, t0);
    EXPECT_TRUE(b.consume(100, t0));
    EXPECT_FALSE(b.consume(1, t0 - 5'000'000));
    EXPECT_FALSE(b.consume(1, t0 + 3'599'999));
    EXPECT_TRUE(b.consume(1, t0 + 3'600'000));
}

TEST(DeliveryBudget, ConcurrentConsumersNeverOverspend) {
    DeliveryBudget b;
    b.set(100'000, 0);
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                if (b.consume(3, 1)) taken += 3;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load() + b.remaining(), 100'000u);
    EXPECT_LT(b.remaining(), 3u);
}

TEST(BlobStore, BudgetAcrossAnHourOnTheVirtualClock) {
    TempDir dir;
    boost::asio::io_context io;
    auto clock = std::make_shared<nimbrel::runtime::VirtualClock>(io);
    auto store = BlobStore::open(dir.path(), clock);
    EXPECT_TRUE(store->consume_delivery_budget(10ULL << 30));  // unlimited right after open

    store->set_delivery_budget(1000);
    EXPECT_EQ(store->delivery_budget_remaining(), 1000u);
    EXPECT_TRUE(store->consume_delivery_budget(600));
    EXPECT_FALSE(store->consume_delivery_budget(500));
    EXPECT_EQ(store->delivery_budget_remaining(), 400u);
    EXPECT_TRUE(store->consume_delivery_budget(400));
    EXPECT_FALSE(store->consume_delivery_budget(1));

    clock->advance(std::chrono::milliseconds(3'599'999));
    EXPECT_FALSE(store->consume_delivery_budget(1));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(store->consume_delivery_budget(1001));
    EXPECT_TRUE(store->consume_delivery_budget(1000));
    EXPECT_EQ(store->delivery_budget_remaining(), 0u);

    // The new window began at that consumption, not at the hour mark.
    clock->advance(std::chrono::minutes(59));
    EXPECT_FALSE(store->consume_delivery_budget(1));
    clock->advance(std::chrono::minutes(1));
    EXPECT_TRUE(store->consume_delivery_budget(1));
    EXPECT_EQ(store->delivery_budget_remaining(), 999u);
}
