// The lists bootstrap and the anchor tasks work from: each decision as a
// table of cases, and the reader of the two connect-string files.
#include "nimbrel/node/bootstrap_lists.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/temp_db.hpp"

namespace nimbrel::node {
namespace {

// Every byte of the id is b, so equal arguments give equal ids, different ones give different ids,
// and the hex form is one byte repeated: id(0x11) is written as 64 ones.
NodeId id(std::uint8_t b) {
    NodeId n{};
    n.fill(b);
    return n;
}

// make_address takes a literal IP and throws on anything else; no name is resolved here.
types::SocketAddr addr(const std::string& ip, std::uint16_t port) {
    return types::SocketAddr(boost::asio::ip::make_address(ip), port);
}

protocol::EndpointAddr endpoint(std::uint8_t b, std::vector<types::SocketAddr> addresses = {}) {
    protocol::EndpointAddr a;
    a.node_id = id(b);
    a.direct_addresses.insert(addresses.begin(), addresses.end());
    return a;
}

TEST(BootstrapPeerListTest, TheDefaultAnchorEndsTheListUnlessItsExactTextIsThere) {
    // The list works on text and parses nothing, so the 64 hex digits only need to look like an
    // id.
    const std::string def = std::string(64, 'a') + "@anchor.example:4433";
    struct Case {
        const char* name;
        std::vector<std::string> file;
        std::optional<std::string> default_anchor;
        std::vector<std::string> expected;
    };
    // An entry counts as the default only when the strings are equal. The upper-case 'A' form
    // would name the same id in hex, yet def is still appended after it, giving two entries.
    const std::vector<Case> cases = {
        {"no file: the default alone", {}, def, {def}},
        {"appended after the file's strings", {"x", "y"}, def, {"x", "y", def}},
        {"the exact text already there", {def, "x"}, def, {def, "x"}},
        {"another form of the same anchor stays a second entry",
         {std::string(64, 'A') + "@anchor.example:4433"},
         def,
         {std::string(64, 'A') + "@anchor.example:4433", def}},
        {"no default anchor", {"x"}, std::nullopt, {"x"}},
        {"nothing at all", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(bootstrap_peer_list(c.file, c.default_anchor), c.expected) << c.name;
}

TEST(BootstrapAnchorListTest, TheDefaultAnchorIsAddedOnlyWhenNewAndNotOurs) {
    const NodeId own = id(9);
    const auto a = endpoint(1, {addr("127.0.0.2", 1000)});
    const auto b = endpoint(2);
    // Shares id 1 with a but has another address, which shows that the comparison goes by node id
    // and not by endpoint.
    const auto a_other_form = endpoint(1, {addr("127.0.0.3", 4433)});
    const auto ours = endpoint(9, {addr("127.0.0.9", 1)});
    struct Case {
        const char* name;
        std::vector<AnchorEntry> loaded;
        std::optional<protocol::EndpointAddr> default_anchor;
        std::vector<NodeId> expected;
        bool default_added;
    };
    // Only the default anchor is held back by a duplicate or by our own id. Entries from the file
    // pass through unfiltered: 1, 1, 9 followed by the new default 2 gives 1, 1, 9, 2.
    const std::vector<Case> cases = {
        {"appended after the file's entries", {{a.node_id, a}}, b, {id(1), id(2)}, true},
        {"its id already listed (another address)", {{a.node_id, a}}, a_other_form, {id(1)}, false},
        {"our own id", {{a.node_id, a}}, ours, {id(1)}, false},
        {"none (it did not parse, or there is none)", {{a.node_id, a}}, std::nullopt, {id(1)}, false},
        {"duplicates and our own id from the file are kept",
         {{a.node_id, a}, {a.node_id, a}, {ours.node_id, ours}},
         b,
         {id(1), id(1), id(9), id(2)},
         true},
    };
    for (const auto& c : cases) {
        const AnchorList list = bootstrap_anchor_list(c.loaded, c.default_anchor, own);
        std::vector<NodeId> ids;
        for (const auto& e : list.entries) ids.push_back(e.first);
        EXPECT_EQ(ids, c.expected) << c.name;
        EXPECT_EQ(list.default_added, c.default_added) << c.name;
    }
    // The default anchor keeps every address it resolved to.
    const AnchorList list = bootstrap_anchor_list({}, a_other_form, own);
    // Stops the test here if the list is empty, since the next line reads the first entry.
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].second, a_other_form);
}

TEST(KnownAnchorSplitTest, DiscoveredAndBootstrapAnchorsKeepTheirOrder) {
    const std::vector<KnownAnchor> known = {
        {id(1), {addr("127.0.0.2", 1)}}, {id(2), {}}, {id(3), {}}, {id(4), {addr("127.0.0.4", 4)}}};
    // Ids 2 and 4 are both known and in the set, so they go to bootstrap; 1 and 3 stay discovered.
    // Id 7 is in the set but not known, and it must appear in neither half.
    const KnownAnchorSplit split = split_known_anchors(known, {id(2), id(4), id(7)});
    EXPECT_EQ(split.discovered, (std::vector<KnownAnchor>{known[0], known[2]}));
    EXPECT_EQ(split.bootstrap, (std::vector<KnownAnchor>{known[1], known[3]}));
    EXPECT_EQ(split_known_anchors(known, {}).discovered, known);
    // Duplicates that the anchor list keeps collapse here, so id 1 listed twice counts once in the
    // set.
    EXPECT_EQ(anchor_id_set({{id(1), endpoint(1)}, {id(1), endpoint(1)}, {id(3), endpoint(3)}}),
              (std::set<NodeId>{id(1), id(3)}));
}

TEST(RecoveryAnchorListTest, AnchorPeersAreReadOnlyWithoutKnownAnchors) {
    types::PeerRecord flagged;
    flagged.node_id = id(5);
    flagged.addresses = {addr("127.0.0.5", 5)};
    flagged.is_anchor = true;
    const std::vector<KnownAnchor> known = {{id(1), {addr("127.0.0.2", 1)}}};
    // One known anchor is enough to leave the flagged peer out: the peers are a fallback, not an
    // addition.
    EXPECT_EQ(recovery_anchor_list(known, {flagged}), known);
    EXPECT_EQ(recovery_anchor_list({}, {flagged}), (std::vector<KnownAnchor>{{id(5), {addr("127.0.0.5", 5)}}}));
    EXPECT_TRUE(recovery_anchor_list({}, {}).empty());
    // Every stored address goes into the endpoint address; none is allowed.
    EXPECT_EQ(anchor_endpoint({id(5), {addr("127.0.0.5", 5), addr("127.0.0.6", 6)}}),
              endpoint(5, {addr("127.0.0.5", 5), addr("127.0.0.6", 6)}));
    EXPECT_EQ(anchor_endpoint({id(5), {}}), endpoint(5));
}

TEST(ReferralConnectStringTest, OnlyTheFirstAddressOfAnotherNodeIsUsed) {
    const NodeId own = id(9);
    // Matches id(0x11) below: each byte 0x11 prints as two ones.
    const std::string hex1(64, '1');
    struct Case {
        const char* name;
        protocol::AnchorReferral referral;
        std::optional<std::string> expected;
    };
    // The address is copied as text without being checked. With "nonsense" first, the result is
    // the id followed by "@nonsense", and the usable second address is not tried instead.
    const std::vector<Case> cases = {
        {"first address", {id(0x11), {"127.0.0.2:1000", "127.0.0.3:2000"}}, hex1 + "@127.0.0.2:1000"},
        {"an unusable first address is still the one", {id(0x11), {"nonsense", "127.0.0.3:2000"}}, hex1 + "@nonsense"},
        {"no address", {id(0x11), {}}, std::nullopt},
        {"our own id", {own, {"127.0.0.2:1000"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(referral_connect_string(c.referral, own), c.expected) << c.name;
}

TEST(DefaultAnchorReachTest, LinkedOrReportedByANeighbourIsInReach) {
    struct Case {
        bool linked;
        std::size_t n2;
        std::size_t n3;
        bool expected;
    };
    // Any one of the three signs is enough: a link, a count of 1 in n2, or a count of 2 in n3.
    // Only false, 0, 0 is out of reach.
    const std::vector<Case> cases = {
        {true, 0, 0, true}, {false, 1, 0, true}, {false, 0, 2, true}, {false, 0, 0, false}, {true, 3, 3, true}};
    // These cases have no name, so a failure prints the three inputs instead.
    for (const auto& c : cases) {
        EXPECT_EQ(default_anchor_in_reach(c.linked, c.n2, c.n3), c.expected)
            << c.linked << " " << c.n2 << " " << c.n3;
    }
}

TEST(SessionsToRegisterTest, SessionsDoneOverAMeshLinkAreLeftOut) {
    EXPECT_EQ(sessions_to_register({id(1), id(2), id(3)}, {id(2)}), (std::vector<NodeId>{id(1), id(3)}));
    EXPECT_EQ(sessions_to_register({id(1)}, {}), (std::vector<NodeId>{id(1)}));
    // Id 4 is done but has no session; it is ignored and not added to the result.
    EXPECT_TRUE(sessions_to_register({id(1)}, {id(1), id(4)}).empty());
}

TEST(ConnectStringFileTest, AnythingButAnArrayOfStringsReadsAsEmpty) {
    storage::testing::TempDir dir;
    const auto path = dir.path() / "list.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::vector<std::string> expected;
    };
    // One wrong element voids the whole file: an array of "a" and 1 reads as empty, not as "a"
    // alone. Missing and unparsable files give the same empty list, without an error to the
    // caller.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {}},
        {"an array of strings, in order", R"(["b", "a", "b"])", {"b", "a", "b"}},
        {"an empty array", "[]", {}},
        {"an object", R"({"a": "b"})", {}},
        {"an array holding a number", R"(["a", 1])", {}},
        {"not JSON", "[\"a\"", {}},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote, so that a case without content really finds no
        // file. Removing a path that does not exist is not an error.
        std::filesystem::remove(path);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the reader opens the file.
        if (c.content) std::ofstream(path) << *c.content;
        EXPECT_EQ(read_connect_strings(path), c.expected) << c.name;
    }
    // The text gets surrounding quotes, and each backslash or quote inside gains a backslash. The
    // raw string on the right shows the result literally.
    EXPECT_EQ(path_debug_text("/data/a\\b\"c.json"), R"("/data/a\\b\"c.json")");
}

}  // namespace
}  // namespace nimbrel::node
