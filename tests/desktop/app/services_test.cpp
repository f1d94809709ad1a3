// The background start that follows the start sequence: bootstrap with the
// base data folder, then the node's services, or nothing when the same
// identity was found active elsewhere; a failed bootstrap still starts them.
// The blob cache budget the start's eviction cycle runs with is the stored
// "cache_size_bytes" setting's, the default where it gives no number.
#include "app/node_services.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

#include "app_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/cache_size.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app::test {
namespace {

class BackgroundStartTest : public AppTest {
protected:
    // The node of a start whose own background start found no bootstrap
    // and is held back by the duplicate flag, so that the test's call is the
    // first to start anything.
    std::shared_ptr<node::Node> quiet_node() {
        auto node = start([](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
            n->network->duplicate_detected->store(true);
            co_return;
        });
        EXPECT_TRUE(eventually([&] { return !logged("Duplicate identity detected").empty(); }));
        node->network->duplicate_detected->store(false);
        return node;
    }
};

TEST_F(BackgroundStartTest, AFailingBootstrapIsLoggedAndEveryServiceStillStarts) {
    auto node = quiet_node();
    EXPECT_FALSE(node->services_started.load());
    std::optional<fs::path> given;
    run(start_after_bootstrap(data_dir(), node,
                              [&given](std::shared_ptr<node::Node>, fs::path dir) -> asio::awaitable<void> {
                                  given = dir;
                                  throw nimbrel::Error("no network");
                                  co_return;
                              }));
    EXPECT_EQ(given, data_dir());  // the base folder, not the identity's
    auto warned = logged("Background bootstrap failed");
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned.back().find("error=no network"), std::string::npos) << warned.back();
    EXPECT_TRUE(node->services_started.load());
}

TEST_F(BackgroundStartTest, ADuplicateFoundDuringBootstrapStartsNothing) {
    auto node = quiet_node();
    run(start_after_bootstrap(data_dir(), node, [](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
        n->network->duplicate_detected->store(true);
        co_return;
    }));
    EXPECT_FALSE(node->services_started.load());
    EXPECT_GE(logged("Duplicate identity detected \u2014 skipping sync tasks").size(), 2u);
    // Cleared later, the one start list runs once only.
    node->network->duplicate_detected->store(false);
    run(start_services(node));
    EXPECT_TRUE(node->services_started.load());
    run(start_services(node));
    EXPECT_EQ(logged("Node services already running").size(), 1u);
}

TEST_F(BackgroundStartTest, TheStartsOwnBackgroundWorkStartsTheServices) {
    auto node = start();
    EXPECT_TRUE(eventually([&] { return node->services_started.load(); }));
    EXPECT_TRUE(logged("Background bootstrap failed").empty());
}

// The system clock, counting the sleeps of about `watched` from the moment
// they are set: with a period no other service of the node has, the
// eviction cycle's wait for its second pass, set once its first pass is
// over.
class WatchedClock final : public runtime::Clock {
public:
    explicit WatchedClock(Duration watched) : watched_(watched) {}
    std::uint64_t now_ms() const override { return real_->now_ms(); }
    Instant now() const override { return real_->now(); }
    boost::asio::awaitable<void> sleep_until(Instant deadline) override {
        const auto left = deadline - real_->now();
        if (left > watched_ - std::chrono::minutes(1) && left <= watched_) watched_sleeps_.fetch_add(1);
        return real_->sleep_until(deadline);
    }
    int watched_sleeps() const { return watched_sleeps_.load(); }

private:
    std::shared_ptr<runtime::Clock> real_ = runtime::system_clock();
    Duration watched_;
    std::atomic<int> watched_sleeps_{0};
};

// Puts the process's service settings back as they were.
struct ServiceSettingsGuard {
    node::ServiceSettings saved = service_settings();
    ~ServiceSettingsGuard() { set_service_settings(saved); }
};

class CacheBudgetTest : public AppTest {
protected:
    static constexpr std::uint64_t kEvictionPeriodSecs = 7'777;

    void close_started(Dispatcher& d) {
        run([](std::shared_ptr<commands::IdentityState> state) -> asio::awaitable<int> {
            auto locking = state->lock();
            auto locked = co_await std::move(locking);
            auto closing = locked->close();
            co_await std::move(closing);
            co_return 0;
        }(d.managed().get<commands::IdentityState>()));
    }

    template <class F>
    auto in_db(const std::shared_ptr<node::Node>& n, F f) {
        return run([](std::shared_ptr<node::Node> n, F f) -> asio::awaitable<decltype(f(std::declval<storage::Storage&>()))> {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            co_return f(*db);
        }(n, std::move(f)));
    }

    // Three blob rows of strangers' posts, 2^30 + 1 bytes in all: a budget
    // of the default 1 GiB frees one, a budget of 5 bytes all three (no two
    // of them free enough), no limit or a larger budget none. The rows carry
    // the sizes the pass weighs; the files would only take the disk.
    static void add_blob_rows(storage::Storage& db) {
        const types::NodeId stranger = transport::SecretKey::generate().public_key();
        const std::uint64_t sizes[] = {std::uint64_t{1} << 29, (std::uint64_t{1} << 29) - 7, 8};
        std::uint8_t tag = 1;
        for (const std::uint64_t size : sizes) {
            const std::uint8_t bytes[] = {tag};
            types::PostId post{};
            post.fill(tag);
            db.record_blob(blob::compute_blob_id(bytes), post, stranger, size, "application/octet-stream",
                           1'750'000'000'000);
            ++tag;
        }
    }

    // The blob rows left once the start's eviction cycle has made its first
    // pass, on a data folder whose identity holds the rows above and
    // `setting` (no row when none).
    std::uint64_t rows_after_start(const fs::path& dir, const std::optional<std::string>& setting) {
        {
            // A first start makes the identity; held back by the duplicate
            // flag, it starts no eviction of its own.
            Dispatcher first(run_time.executor());
            StartOptions options = start_options();
            auto held_back = std::make_shared<std::atomic<bool>>(false);
            options.bootstrap = [held_back](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
                n->network->duplicate_detected->store(true);
                held_back->store(true);
                co_return;
            };
            auto node = start_application(first, dir, std::move(options));
            EXPECT_TRUE(eventually([&] { return held_back->load(); }));
            in_db(node, [&setting](storage::Storage& db) {
                if (setting) db.set_setting(node::kCacheSizeSetting, *setting);
                add_blob_rows(db);
                return 0;
            });
            close_started(first);
        }
        Dispatcher second(run_time.executor());
        StartOptions options = start_options();
        auto clock = std::make_shared<WatchedClock>(std::chrono::seconds(kEvictionPeriodSecs));
        options.node_options.clock = clock;
        auto node = start_application(second, dir, std::move(options));
        EXPECT_TRUE(eventually([&] { return clock->watched_sleeps() > 0; }));
        const std::uint64_t rows = in_db(node, [](storage::Storage& db) { return db.count_blobs(); });
        close_started(second);
        return rows;
    }
};

TEST_F(CacheBudgetTest, TheStartsEvictionRunsWithTheStoredBudgetOrTheDefault) {
    ServiceSettingsGuard guard;
    node::ServiceSettings settings;
    settings.eviction_period_secs = kEvictionPeriodSecs;
    set_service_settings(settings);
    static_assert(node::kDefaultCacheSizeBytes == std::uint64_t{1} << 30);

    struct Case {
        std::optional<std::string> setting;
        std::uint64_t rows_left;
    };
    const std::vector<Case> cases = {
        {"0", 3},                      // no limit
        {"+5", 0},                     // 5 bytes
        {"abc", 2},                    // not a number: the default
        {"-1", 2},                     // no sign allowed: the default
        {" 5", 2},                     // no space allowed: the default
        {"", 2},                       // empty: the default
        {"18446744073709551615", 3},   // the largest budget
        {"18446744073709551616", 2},   // beyond 64 bits: the default
        {std::nullopt, 2},             // no row: the default
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = temp.path() / ("case-" + std::to_string(n++)) / "nimbrel-data";
        EXPECT_EQ(rows_after_start(dir, c.setting), c.rows_left) << (c.setting ? "\"" + *c.setting + "\"" : "no row");
    }
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
