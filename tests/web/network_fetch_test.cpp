// The network fetch of a post against recorded calls: which node is asked
// in which order, what a failure moves on to, and that only the post asked
// for, hashing to its id, is handed on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/web/network_fetch.hpp"
#include "web/recording_calls.hpp"

namespace nimbrel::web::test {
namespace {

namespace asio = boost::asio;
using Calls = std::vector<std::string>;

// Byte 31 is 1 in each id made here, so none of them can equal the zero NodeId that stands for "no
// hint" in the tests and that the recorder names "zero". Only byte 0 tells the ids apart.
types::NodeId node(std::uint8_t n) {
    types::NodeId id{};
    id[0] = n;
    id[31] = 1;
    return id;
}

const types::NodeId kHint = node(1), kHolder = node(2), kFound = node(3);

class NetworkFetch : public ::testing::Test {
protected:
    // The order of these members matters: the clock is built on io, and the recorder keeps a
    // reference to the clock, so each must be constructed after the one it uses and destroyed
    // before it.
    asio::io_context io;
    runtime::VirtualClock clock{io};
    RecordingWebCalls calls{clock, {{kHint, "hint"}, {kHolder, "holder"}, {kFound, "found"}}};
    protocol::SyncPost post;

    NetworkFetch() {
        post.post.author = kHint;
        post.post.content = "hello";
        post.post.timestamp_ms = 1'750'000'000'000;
        // The id is computed from the post, so author, content and timestamp have to be set first.
        // A field changed later without computing the id again gives a post that the fetch turns
        // down.
        post.id = content::compute_post_id(post.post);
        post.visibility = types::PostVisibility{types::PostVisibility::Public{}};
    }

    struct Result {
        std::optional<protocol::SyncPost> got;
        std::string error;
    };
    // Runs one fetch for post.id to its end on the virtual clock. The coroutine uses hint and out
    // by reference, so it has to finish before this returns. The check on out reports a run that
    // went idle with the coroutine still waiting, and value_or then keeps the test going with an
    // empty Result.
    Result fetch(types::NodeId hint) {
        std::optional<Result> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Result r;
                try {
                    auto fetching = fetch_post_from_network(calls, hint, post.id);
                    r.got = co_await std::move(fetching);
                } catch (const std::exception& e) {
                    // An exception becomes text here, so a test can tell "found nothing" (no post,
                    // empty error) from "failed" (no post, error set).
                    r.error = e.what();
                }
                out = std::move(r);
            },
            asio::detached);
        clock.run_until_idle();
        EXPECT_TRUE(out.has_value());
        return out.value_or(Result{});
    }

    // The search can name two nodes: the holder, which is tried first when present, and kFound,
    // which is tried after it.
    types::WormResult found_by_search(std::optional<types::NodeId> holder) {
        types::WormResult r;
        r.node_id = kFound;
        r.post_holder = holder;
        return r;
    }
};

TEST_F(NetworkFetch, OrderOfConnectsFetchesAndTheSearch) {
    struct Case {
        std::string what;
        types::NodeId hint;
        std::function<void(WebScript&)> set;
        Calls want;
        bool found;
    };
    auto base = [this](WebScript& s) { s.search = found_by_search(kHolder); };
    const std::vector<Case> cases = {
        {"no hint: the search first, towards zero bytes", types::NodeId{},
         [&](WebScript& s) { base(s); s.holds[kFound] = post; },
         {"search zero", "connect holder", "fetch holder", "connect found", "fetch found"}, true},
        {"a hint that connects and holds the post: no search", kHint,
         [&](WebScript& s) { base(s); s.reachable.insert(kHint); s.holds[kHint] = post; },
         {"connect hint", "fetch hint"}, true},
        {"a hint that cannot be connected is not asked", kHint,
         [&](WebScript& s) { base(s); s.holds[kHint] = post; s.holds[kHolder] = post; },
         {"connect hint", "search hint", "connect holder", "fetch holder"}, true},
        {"a failed fetch from the hint goes on to the search", kHint,
         [&](WebScript& s) { base(s); s.reachable.insert(kHint); s.fetch_fails.insert(kHint); s.holds[kFound] = post; },
         {"connect hint", "fetch hint", "search hint", "connect holder", "fetch holder", "connect found",
          "fetch found"}, true},
        {"a failed connect to a candidate does not stop its fetch", kHint,
         [&](WebScript& s) { base(s); s.holds[kHolder] = post; },
         {"connect hint", "search hint", "connect holder", "fetch holder"}, true},
        {"no post holder: only the found node", types::NodeId{},
         [&](WebScript& s) { s.search = found_by_search(std::nullopt); },
         {"search zero", "connect found", "fetch found"}, false},
        {"holder and found node the same: asked twice", types::NodeId{},
         [&](WebScript& s) {
             // Nothing holds the post in this row, so both attempts run: the same node is
             // connected and fetched once as holder and once as found node, which gives four calls
             // after the search.
             s.search = found_by_search(kFound);
         },
         {"search zero", "connect found", "fetch found", "connect found", "fetch found"}, false},
        {"the search finds nothing", kHint, [](WebScript& s) { s.search.reset(); },
         {"connect hint", "search hint"}, false},
    };
    for (const auto& c : cases) {
        // All rows share one fixture, so the script and the recorded calls are emptied first.
        // Otherwise a reachable node or a held post from an earlier row would change the order
        // seen in the next one.
        calls.script = {};
        calls.calls.clear();
        c.set(calls.script);
        const auto result = fetch(c.hint);
        EXPECT_EQ(calls.calls, c.want) << c.what;
        EXPECT_EQ(result.got.has_value(), c.found) << c.what;
        if (result.got) {
            EXPECT_EQ(*result.got, post) << c.what;
        }
        // Connects that throw "unreachable" and fetches that throw "stream reset" are swallowed on
        // the way to the next node, so even the rows that find nothing end without an error.
        EXPECT_EQ(result.error, "") << c.what;
    }
}

TEST_F(NetworkFetch, TheSearchsErrorIsTheAnswer) {
    // Unlike a failed connect or fetch, an error from the search leaves the fetch as an exception.
    // With no hint the search is the first call, and nothing is asked after it.
    calls.script.search_error = "actor dropped";
    EXPECT_EQ(fetch(types::NodeId{}).error, "actor dropped");
    EXPECT_EQ(calls.calls, (Calls{"search zero"}));
}

TEST_F(NetworkFetch, OnlyThePostAskedForAndHashingToItsIdCounts) {
    protocol::SyncPost altered = post;
    altered.post.content = "altered";  // the id no longer hashes from the bytes
    protocol::SyncPost other = post;
    other.post.content = "another post";
    other.id = content::compute_post_id(other.post);  // a whole post, but not the one asked for
    // Three nodes give three different answers. The hint's copy carries the right id but altered
    // content, the holder's post matches its own id but not the one asked for, and only kFound's
    // passes both checks. Dropping either check would end the fetch early with the wrong post.
    calls.script.search = found_by_search(kHolder);
    calls.script.reachable.insert(kHint);
    calls.script.holds[kHint] = altered;
    calls.script.holds[kHolder] = other;
    calls.script.holds[kFound] = post;
    const auto result = fetch(kHint);
    ASSERT_TRUE(result.got);
    EXPECT_EQ(*result.got, post);
    EXPECT_EQ(calls.calls, (Calls{"connect hint", "fetch hint", "search hint", "connect holder", "fetch holder",
                                  "connect found", "fetch found"}));
}

}  // namespace
}  // namespace nimbrel::web::test
