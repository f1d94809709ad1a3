// The node handle: readers copy at once and side by side, a write waits for
// the readers present, and a call that copied the node before a switch keeps
// working on that node.
#include "app/node_handle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "run_time.hpp"

namespace nimbrel::desktop::app {

struct NodeHandleProbe {
    static runtime::AsyncRwLock& lock(NodeHandle& handle) { return handle.lock_; }
};

namespace {

namespace asio = boost::asio;

// The handle never looks inside a node: a stand-in that only has an
// identity of its own (never dereferenced) shows which node a caller got.
std::shared_ptr<node::Node> stand_in() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<node::Node>(owner, reinterpret_cast<node::Node*>(owner.get()));
}

template <class T>
T wait(RunTime& run_time, asio::awaitable<T> task) {
    return asio::co_spawn(run_time.executor(), std::move(task), asio::use_future).get();
}

TEST(NodeHandle, ManyReadersCopyTheSameNodeAtOnce) {
    RunTime run_time{4};
    auto first = stand_in();
    NodeHandle handle(first);
    // Readers that keep the read side (as no command does) hold no copy back.
    std::vector<runtime::AsyncRwLock::ReadGuard> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*NodeHandleProbe::lock(handle).try_read()));
    std::vector<std::future<std::shared_ptr<node::Node>>> copies;
    for (int i = 0; i < 64; ++i) {
        copies.push_back(asio::co_spawn(run_time.executor(), get_node(handle), asio::use_future));
    }
    for (auto& c : copies) EXPECT_EQ(c.get(), first);
    // Each copy let go of the read side as it returned.
    EXPECT_EQ(NodeHandleProbe::lock(handle).readers(), 3u);
    held.clear();
    EXPECT_EQ(NodeHandleProbe::lock(handle).readers(), 0u);
}

TEST(NodeHandle, AWriteWaitsForTheReadersPresentAndLaterReadersWaitForIt) {
    RunTime run_time{4};
    auto first = stand_in();
    auto second = stand_in();
    NodeHandle handle(first);
    auto reader = NodeHandleProbe::lock(handle).try_read();
    ASSERT_TRUE(reader);

    auto replaced = asio::co_spawn(run_time.executor(), handle.replace(second), asio::use_future);
    // Once the write waits, a reader that comes later queues behind it.
    while (NodeHandleProbe::lock(handle).try_read()) std::this_thread::yield();
    auto later = asio::co_spawn(run_time.executor(), get_node(handle), asio::use_future);
    EXPECT_EQ(replaced.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    reader->release();
    EXPECT_EQ(replaced.get(), first);
    EXPECT_EQ(later.get(), second);
    EXPECT_EQ(wait(run_time, get_node(handle)), second);
}

TEST(NodeHandle, ACallThatCopiedTheNodeBeforeASwitchFinishesOnIt) {
    RunTime run_time{2};
    auto first = stand_in();
    auto second = stand_in();
    NodeHandle handle(first);
    std::promise<void> copied;
    std::promise<void> go_on;
    std::shared_future<void> go = go_on.get_future().share();
    // A command body: it copies the node, then works while the switch runs.
    auto command = asio::co_spawn(
        run_time.executor(),
        [](NodeHandle* h, std::promise<void>* copied, std::shared_future<void> go)
            -> asio::awaitable<std::shared_ptr<node::Node>> {
            auto getting = get_node(*h);
            auto node = co_await std::move(getting);
            copied->set_value();
            go.wait();  // holds its worker; the switch runs on the other
            co_return node;
        }(&handle, &copied, go),
        asio::use_future);
    copied.get_future().wait();
    // The copy holds no lock: the switch goes through while the call works.
    EXPECT_EQ(wait(run_time, handle.replace(second)), first);
    go_on.set_value();
    EXPECT_EQ(command.get(), first);
    EXPECT_EQ(wait(run_time, get_node(handle)), second);
}

}  // namespace
}  // namespace nimbrel::desktop::app
