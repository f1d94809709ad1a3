// sync_all and sync_from_peer through the command table.
#include <algorithm>
#include <cctype>

#include "network/network_fixture.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::desktop::testing {
namespace {

// Drives both sync commands on a node that has no linked peers. The sync_all tests put key
// distribution posts straight into storage and then look at the log and the stored group key to
// see which were applied. The sync_from_peer test feeds malformed ids and then a well-formed one
// that leads nowhere, and checks the error texts and that the follow's sync time is untouched.
class SyncCommands : public NetworkCommandsTest {
protected:
    // A circle key distribution from `admin` to `members`, stored as it came
    // (without the intake that would apply it at once).
    types::GroupId store_distribution(const transport::SecretKey& admin, std::vector<NodeId> members) {
        const auto pair = crypto::generate_group_keypair();
        types::GroupKeyRecord group;
        group.group_public_key = pair.public_key;
        group.group_id = crypto::compute_group_id(pair.public_key);
        group.circle_name = "friends";
        group.epoch = 1;
        group.admin = admin.public_key();
        crypto::Seed seed{};
        // The builder takes a crypto::Seed, so the key's seed bytes are copied over one by one.
        std::copy(admin.seed().begin(), admin.seed().end(), seed.begin());
        const auto d = group_key_distribution::build_distribution_post(admin.public_key(), seed, group, pair.seed,
                                                                       members);
        db([&](storage::Storage& s) {
            // The intent marks the post as a key distribution; storing it directly leaves the
            // applying to the sync under test.
            s.store_post_with_intent(d.post_id, d.post, d.visibility,
                                     types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
        });
        return group.group_id;
    }
};

TEST_F(SyncCommands, SyncAllWithoutPeersLogsAnEmptyPullAndNoDistributions) {
    // The capture has to exist before the command runs, or the lines counted below would be
    // missed.
    node::test::LogCapture log({"node", "group_key_distribution"});
    EXPECT_EQ(f.ok("sync_all"), "Sync complete");
    EXPECT_EQ(log.count("Pull complete: 0 posts from 0 peers"), 1u);
    EXPECT_EQ(log.count("Applied group key distributions"), 0u);
}

TEST_F(SyncCommands, SyncAllAppliesAReceivedDistributionAndPassesOverItsOwn) {
    node::test::LogCapture log({"node", "group_key_distribution"});
    const auto admin = transport::SecretKey::generate();
    const auto group = store_distribution(admin, {node().node_id});
    // One this node wrote itself, to someone else: not ours to apply, and no warning.
    const auto own = transport::SecretKey::from_seed(node().default_posting_secret);
    store_distribution(own, {transport::SecretKey::generate().public_key()});

    EXPECT_EQ(f.ok("sync_all"), "Sync complete");
    // Two distributions are stored, yet the count is 1: only the one addressed to this node was
    // applied.
    EXPECT_EQ(log.count("Applied group key distributions applied=1"), 1u);
    EXPECT_EQ(log.count("rejecting group-key-distribution post"), 0u);
    const auto held = db([&](storage::Storage& s) { return s.get_group_key(group); });
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->admin, admin.public_key());
    EXPECT_EQ(held->circle_name, "friends");
}

TEST_F(SyncCommands, SyncFromPeerChecksTheIdAndReportsTheCascadesError) {
    const std::string id = hex(transport::SecretKey::generate().public_key());
    struct Case {
        std::string arg;
        std::string error;
    };
    // Checks come in a fixed order: an odd digit count first, then bad characters, then the
    // decoded length. So 62 digits (31 bytes) and 66 digits (33 bytes) both reach the length
    // error, and so does the empty string.
    const Case cases[] = {
        {id.substr(0, 63), "Odd number of digits"},
        {id.substr(0, 62), "Invalid node ID length"},
        {"", "Invalid node ID length"},
        {id + "00", "Invalid node ID length"},
        {"01234g" + id.substr(6), "Invalid character 'g' at position 5"},
        {"0123g" + id.substr(6), "Odd number of digits"},  // 63 characters: the length is reported first
    };
    for (const auto& c : cases) EXPECT_EQ(f.error("sync_from_peer", {{"nodeIdHex", c.arg}}), c.error) << c.arg;

    // Upper case is read; an id nobody can be found under fails with the cascade's text
    // and leaves its follow's sync time as it was.
    std::string upper = id;
    // The character is taken as unsigned char because toupper is undefined for negative values
    // other than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    NodeId target{};
    // Two digits make one byte: for i = 1 the digits at 2 and 3 are read, and "1f" becomes 31.
    for (std::size_t i = 0; i < 32; ++i) target[i] = static_cast<std::uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
    db([&](storage::Storage& s) {
        s.add_follow(target);
        // An arbitrary nonzero time, so that both a reset and a fresh stamp would show.
        s.update_follow_last_sync(target, 12345);
    });
    const std::string err = f.error("sync_from_peer", {{"nodeIdHex", upper}});
    // The text holds the id as hex() writes it, although the argument was sent in upper case.
    EXPECT_EQ(err, "cannot resolve address for peer " + id +
                       " (tried social routes, peers table, N2/N3, worm lookup, and relay introduction)");
    const auto follows = db([](storage::Storage& s) { return s.get_follows_with_last_sync(); });
    const auto row = std::find_if(follows.begin(), follows.end(), [&](const auto& r) { return r.first == target; });
    ASSERT_NE(row, follows.end());
    EXPECT_EQ(row->second, 12345u);
}

}  // namespace
}  // namespace nimbrel::desktop::testing
