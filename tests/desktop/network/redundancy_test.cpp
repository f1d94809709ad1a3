// get_redundancy_info on a node whose wall clock stands still, so that the
// hour's cut-off is met to the millisecond.
#include "network/network_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::desktop::testing {
namespace {

// Wall time fixed, monotonic time and sleeps real.
class StillWallClock final : public runtime::Clock {
public:
    // Ages are subtracted from this constant, so a replica can sit exactly on the cut-off or one
    // millisecond past it, however long the test runs.
    static constexpr std::uint64_t kNow = 1'760'000'000'000;
    std::uint64_t now_ms() const override { return kNow; }
    Instant now() const override { return real_->now(); }
    boost::asio::awaitable<void> sleep_until(Instant deadline) override { return real_->sleep_until(deadline); }

private:
    // Deadlines must come from the same clock that sleeps until them, so both calls go to this
    // one.
    std::shared_ptr<runtime::Clock> real_ = runtime::system_clock();
};

CommandFixture::Options still_clock() {
    CommandFixture::Options o;
    // The clock goes in through the options because the fixture builds its node from them.
    o.clock = std::make_shared<StillWallClock>();
    return o;
}

TEST(RedundancyInfo, CountsThePostsOfEveryPostingIdentityAgainstTheHourCutOff) {
    CommandFixture f(still_clock());
    // A node without posts answers zeros, not an error or null.
    EXPECT_EQ(f.ok("get_redundancy_info"),
              Json::parse(R"({"total":0,"zeroReplicas":0,"oneReplica":0,"twoPlusReplicas":0})"));

    const NodeId persona = transport::SecretKey::generate().public_key();
    const NodeId stranger = transport::SecretKey::generate().public_key();
    const NodeId own = f.node()->default_posting_id;
    int n = 0;
    auto post = [&](storage::Storage& d, const NodeId& author) {
        types::Post p;
        p.author = author;
        // Author and timestamp repeat between posts; the counter in the content keeps their
        // computed ids apart.
        p.content = "post " + std::to_string(n++);
        p.timestamp_ms = StillWallClock::kNow;
        const auto id = content::compute_post_id(p);
        d.store_post(id, p);
        return id;
    };
    auto replica = [](storage::Storage& d, const types::PostId& post, std::uint64_t age_ms) {
        // The row is written by hand so that its confirmation time can be any age. Each call makes
        // a fresh node id, so two replicas of one post count as two holders.
        auto st = d.db().prepare("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3)");
        st.bind_all(post, transport::SecretKey::generate().public_key(),
                    static_cast<std::int64_t>(StillWallClock::kNow - age_ms));
        st.step();
    };
    on_db(f, [&](storage::Storage& d) {
        types::PostingIdentity p;
        p.node_id = persona;
        p.display_name = "Second";
        p.secret_seed = transport::SecretKey::generate().seed();
        // Posts by the persona count only because it is registered here as a posting identity; the
        // stranger never is.
        d.upsert_posting_identity(p);

        post(d, own);                              // no replica
        replica(d, post(d, own), 3'600'001);       // too old: still none
        replica(d, post(d, persona), 3'600'000);   // exactly an hour: one
        const auto two = post(d, persona);
        replica(d, two, 0);
        replica(d, two, 3'600'000);                // two
        const auto three = post(d, own);
        replica(d, three, 10);
        replica(d, three, 20);
        replica(d, three, 3'600'001);              // two of three count
        replica(d, post(d, stranger), 0);          // not ours
    });
    // Five posts are by own or persona. The bare one and the one with a replica of 3'600'001 ms
    // have none, the one at exactly 3'600'000 ms has one, and the last two have two fresh replicas
    // each, which gives 2, 1 and 2.
    EXPECT_EQ(f.ok("get_redundancy_info"),
              Json::parse(R"({"total":5,"zeroReplicas":2,"oneReplica":1,"twoPlusReplicas":2})"));
}

}  // namespace
}  // namespace nimbrel::desktop::testing
