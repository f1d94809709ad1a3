// The node's own task set and its connect strings: close() ends the node's
// tasks before anything else and refuses new ones; every connect string is
// resolved through the node's resolver, names on its blocking pool.
#include <atomic>

#include "nimbrel/node/resolve.hpp"
#include "nimbrel/types/ids.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

// The cases build nodes with the fixture's add_node() and finish each coroutine with run() before
// they look at its result. One spawns a task that sleeps for a day and watches through shared
// atomics how close() ends it. One sends a table of connect strings through resolve_connect_string
// and compares either the addresses or the exception text. The last links two nodes and waits
// until both ends report the connection.
class NodeTasksTest : public NodesTest {};

TEST_F(NodeTasksTest, CloseEndsTheNodesTasksFirstAndRefusesNewOnes) {
    auto& a = add_node();
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto saw_network_open = std::make_shared<std::atomic<bool>>(false);
    auto net = a->network;
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps its
    // parameters in its own frame, while captures would die with the temporary closure at the end
    // of this statement.
    ASSERT_TRUE(a->spawn([](std::shared_ptr<runtime::Clock> clock, std::shared_ptr<network::Network> net,
                            std::shared_ptr<std::atomic<int>> ended,
                            std::shared_ptr<std::atomic<bool>> open) -> asio::awaitable<void> {
        // The destructor runs when the coroutine's frame unwinds or is destroyed, so the end of
        // the task is recorded although the sleep never runs its full day.
        struct OnEnd {
            std::shared_ptr<network::Network> net;
            std::shared_ptr<std::atomic<int>> ended;
            std::shared_ptr<std::atomic<bool>> open;
            ~OnEnd() {
                // The flag is stored before the counter rises, so whoever reads ended as 1 also
                // reads the final flag.
                open->store(!net->is_closed());
                ++*ended;
            }
        } on_end{net, ended, open};
        co_await clock->sleep(std::chrono::hours(24));
    }(clock, net, ended, saw_network_open)));
    // Lets the task reach its sleep, so that on_end exists before close(); a body that never began
    // would leave ended at 0.
    settle(20ms);
    EXPECT_EQ(a->tasks->running(), 1u);

    run(a->close());
    EXPECT_EQ(ended->load(), 1);
    EXPECT_TRUE(saw_network_open->load()) << "the task must end before the network front closes";
    EXPECT_FALSE(a->spawn([]() -> asio::awaitable<void> { co_return; }()));
    EXPECT_TRUE(a->network->is_closed());
}

TEST_F(NodeTasksTest, ConnectStringsResolveThroughTheNodesResolver) {
    auto& a = add_node();
    auto& b = add_node();
    const std::string id = types::id_to_hex(b->node_id);
    {
        std::lock_guard lock(hosts_mutex);
        hosts["anchor.test"] = {asio::ip::make_address("127.0.0.9"), asio::ip::make_address("::1")};
    }
    struct Case {
        std::string text;
        std::vector<std::string> addresses;  // empty: a bare id
        std::string error;                   // non-empty: the expected failure
    };
    // Dropping one digit from the even-length hex id leaves an odd count, which gives the last row
    // its error.
    const std::vector<Case> cases = {
        {id, {}, ""},
        {id + "@127.0.0.3:4433", {"127.0.0.3:4433"}, ""},
        {id + "@[::1]:7", {"[::1]:7"}, ""},
        {id + "@anchor.test:4433", {"127.0.0.9:4433", "[::1]:4433"}, ""},
        {id + "@nowhere.test:4433", {}, "failed to lookup address information: Name or service not known"},
        {id + "@anchor.test", {}, "invalid socket address"},
        {id + "@anchor.test:x", {}, "invalid port value"},
        {id.substr(1), {}, "Odd number of digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const auto addr = run(resolve_connect_string(*a.node, c.text));
            // A resolve that succeeds where an error was expected fails here; the handler below
            // catches the reverse, since its text then meets an empty c.error.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(addr.node_id, b->node_id);
            std::vector<std::string> got;
            for (const auto& e : addr.direct_addresses) {
                got.push_back(e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                                                  : e.address().to_string() + ":" + std::to_string(e.port()));
            }
            // Both lists are sorted, so the order in which the resolver returns addresses does not
            // matter.
            std::sort(got.begin(), got.end());
            auto want = c.addresses;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(NodeTasksTest, TwoNodesOfTheFixtureLinkOnTheirOwnAddresses) {
    auto& a = add_node();
    auto& b = add_node();
    EXPECT_NE(a.bind.address(), b.bind.address());
    link(a, b);
    // The link may show on b a little later, so b is polled before a is checked once.
    EXPECT_TRUE(drive_until([&] { return run(b->network->conn_handle.is_connected(a->node_id)); }));
    EXPECT_TRUE(run(a->network->conn_handle.is_connected(b->node_id)));
}

}  // namespace
}  // namespace nimbrel::node::test
