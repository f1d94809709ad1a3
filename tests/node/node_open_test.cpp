// Opening a node from its identity folder, on a real database and a real
// network front bound to loopback (no discovery, no outside services).
#include "nimbrel/node/node.hpp"

#include <fstream>
#include <random>
#include <string>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/key_file.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Opens whole nodes on a throwaway folder and compares what they report. NodeDir owns the folder
// and one data protection object, which it hands both to the node and to open_db. open_and_close
// runs a node on an io_context of its own and returns its findings as an Opened. Tests prepare or
// damage the key file or the database rows between two openings, then open again to see what was
// kept, replaced or refused.
class NodeDir {
public:
    NodeDir() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("nimbrel-node-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        protection_ = crypto::DataProtection::in_folder(root_ / "protection");
    }
    // Removal errors are swallowed, since a destructor must not throw.
    ~NodeDir() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The constructor does not create this folder: opening a node does, and tests that plant a key
    // file first make it themselves.
    fs::path identity() const { return root_ / "identity"; }
    const std::shared_ptr<crypto::DataProtection>& protection() const { return protection_; }

    NodeOptions options() const {
        NodeOptions o;
        o.data_protection = protection_;
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        return o;
    }

    // Opens the node's own database file without a node, so that a test can change rows between
    // openings. The identity folder has to exist by then. Callers keep the pool in an inner block,
    // so their hold on it ends before the node opens the same file.
    std::shared_ptr<storage::StoragePool> open_db() const {
        storage::OpenOptions o;
        o.data_protection = protection_;
        return storage::StoragePool::open(identity() / "nimbrel.db", o);
    }

private:
    fs::path root_;
    std::shared_ptr<crypto::DataProtection> protection_;
};

// Plain copies that outlive the node. An empty error means that opening, reading and closing all
// went through; after a failure, fields not yet read keep their defaults, so tests look at error
// first.
struct Opened {
    NodeId node_id{};
    NodeId persona{};
    std::uint64_t personas = 0;
    bool follows_persona = false;
    std::uint64_t delivery_budget = 0;
    std::uint64_t replication_budget = 0;
    std::string error;
};

// Opens the node, reads what the test looks at, closes it again; the
// io_context returning at all shows that nothing of the node is left running.
Opened open_and_close(const NodeDir& dir) {
    asio::io_context io;
    Opened out;
    // Capturing by reference is sound here because io.run() below blocks until the coroutine and
    // its completion handler are done, while dir and out are still alive.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto opening = Node::open_with_bind(io.get_executor(), dir.identity(),
                                                types::SocketAddr(asio::ip::make_address("127.0.0.1"), 0), false,
                                                dir.options());
            auto node = co_await std::move(opening);
            out.node_id = node->node_id;
            out.persona = node->default_posting_id;
            out.delivery_budget = node->delivery_budget->load();
            out.replication_budget = node->replication_budget->load();
            {
                // The inner block gives the database handle back before close() is awaited.
                auto getting = node->storage->get();
                auto db = co_await std::move(getting);
                out.personas = db->count_posting_identities();
                out.follows_persona = db->is_following(node->default_posting_id);
            }
            auto closing = node->close();
            co_await std::move(closing);
        },
        [&](std::exception_ptr e) {
            try {
                // The pointer is null on success. An exception from the coroutine arrives here
                // instead of leaving io.run(), so a failed opening becomes text that a test can
                // compare.
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                out.error = x.what();
            }
        });
    io.run();
    return out;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

crypto::Seed key_file_seed(const NodeDir& dir) {
    const std::string bytes = contents(dir.identity() / kKeyFileName);
    crypto::Seed seed{};
    EXPECT_EQ(bytes.size(), seed.size());
    // EXPECT_EQ does not stop the function, so the copy is bounded by the shorter length: a file
    // of 31 bytes would fill 31 places and leave the last one zero.
    std::copy_n(bytes.begin(), std::min(bytes.size(), seed.size()), seed.begin());
    return seed;
}

TEST(NodeOpenTest, ANewFolderGetsAKeyAPersonaAndAFollowAndOpensTheSameAgain) {
    NodeDir dir;
    const Opened first = open_and_close(dir);
    // ASSERT, not EXPECT: after a failed opening the other fields are mere defaults, and the
    // checks below would say nothing.
    ASSERT_EQ(first.error, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir.identity() / kKeyFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.identity().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The node id is no separate record: it is the public key derived from the seed in the key
    // file.
    EXPECT_EQ(first.node_id, crypto::public_key_from_seed(key_file_seed(dir)));
    EXPECT_NE(first.persona, first.node_id);  // the persona's key is its own
    EXPECT_EQ(first.personas, 1u);
    EXPECT_TRUE(first.follows_persona);
    // A loopback address is not public: no anchor, so the role is available.
    EXPECT_EQ(first.delivery_budget, 2'147'483'648u);
    // This value alone would also fit the Persistent role; the delivery budget is what tells the
    // two apart.
    EXPECT_EQ(first.replication_budget, 209'715'200u);

    const Opened second = open_and_close(dir);
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.node_id, first.node_id);
    EXPECT_EQ(second.persona, first.persona);
    // Still one: the second opening found the stored default persona and made no other.
    EXPECT_EQ(second.personas, 1u);
}

TEST(NodeOpenTest, AKeyFileOfTheWrongLengthOpensNothing) {
    // One byte either side of the 32 that a key takes.
    for (std::size_t length : {31u, 33u}) {
        NodeDir dir;
        fs::create_directories(dir.identity());
        const std::string written(length, '\x11');
        std::ofstream(dir.identity() / kKeyFileName, std::ios::binary) << written;
        EXPECT_EQ(open_and_close(dir).error, "invalid key file");
        EXPECT_EQ(contents(dir.identity() / kKeyFileName), written);
        // The key is checked before the database is created, so a refused key leaves no database
        // behind.
        EXPECT_FALSE(fs::exists(dir.identity() / "nimbrel.db"));
    }
}

TEST(NodeOpenTest, ANetworkKeySharedWithTheDefaultPersonaIsRotatedOnce) {
    NodeDir dir;
    fs::create_directories(dir.identity());
    const LoadedKey old = load_or_create_key(dir.identity() / kKeyFileName);
    const NodeId old_id = crypto::public_key_from_seed(old.seed);
    {
        auto pool = dir.open_db();
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto db = co_await pool->get();
                // The persona gets the network key's own id and seed, which is the shared state
                // that opening has to resolve.
                types::PostingIdentity persona{old_id, old.seed, "old", 1};
                db->upsert_posting_identity(persona);
                db->set_default_posting_id(old_id);
            },
            asio::detached);
        io.run();
    }
    const Opened first = open_and_close(dir);
    ASSERT_EQ(first.error, "");
    EXPECT_NE(first.node_id, old_id);
    EXPECT_EQ(first.persona, old_id);  // the persona keeps its key and id
    EXPECT_EQ(first.personas, 1u);
    const Opened second = open_and_close(dir);
    EXPECT_EQ(second.node_id, first.node_id);  // rotated once, not again
}

TEST(NodeOpenTest, AMissingDefaultPersonaFailsAfterTheFrontStartedAndLeavesNothingRunning) {
    struct Case {
        bool keep_setting;  // the setting names a persona whose row is gone
        std::string error;
    };
    for (const Case& c : {Case{false, "default posting identity missing after initialization"},
                          Case{true, "default posting identity row missing"}}) {
        NodeDir dir;
        // A normal opening first builds a complete folder, so the damage done below is the one
        // thing wrong with it.
        ASSERT_EQ(open_and_close(dir).error, "");
        {
            auto pool = dir.open_db();
            asio::io_context io;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto db = co_await pool->get();
                    // Read before any deletion, since the id is needed to find the row to remove.
                    const auto id = db->get_default_posting_id();
                    // Another persona keeps the table from being empty, so
                    // that opening makes no new default.
                    types::PostingIdentity other{};
                    other.node_id[0] = 7;
                    other.secret_seed[0] = 9;
                    db->upsert_posting_identity(other);
                    if (c.keep_setting) {
                        // Removes the persona's row while the setting goes on naming its id, which
                        // leads to the "row missing" error.
                        db->delete_posting_identity(*id);
                    } else {
                        // Here the persona's row stays and just the setting goes, so opening finds
                        // no default id at all.
                        db->db().exec("DELETE FROM settings WHERE key = 'active_default_posting_id'");
                    }
                },
                asio::detached);
            io.run();
        }
        // open_and_close returns only once no task or timer is left.
        EXPECT_EQ(open_and_close(dir).error, c.error);
    }
}

// The budgets do not simply grow with the role. In units of 1024 * 1024, replication is 100, 200
// and 200 for Intermittent, Available and Persistent, while delivery is 1024, 2048 and 1024.
TEST(NodeOpenTest, BudgetsFollowTheDeviceRole) {
    EXPECT_EQ(budgets_for(types::DeviceRole::Intermittent).replication, 104'857'600u);
    EXPECT_EQ(budgets_for(types::DeviceRole::Intermittent).delivery, 1'073'741'824u);
    EXPECT_EQ(budgets_for(types::DeviceRole::Available).replication, 209'715'200u);
    EXPECT_EQ(budgets_for(types::DeviceRole::Available).delivery, 2'147'483'648u);
    EXPECT_EQ(budgets_for(types::DeviceRole::Persistent).replication, 209'715'200u);
    EXPECT_EQ(budgets_for(types::DeviceRole::Persistent).delivery, 1'073'741'824u);
}

}  // namespace
}  // namespace nimbrel::node
