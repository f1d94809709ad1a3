// Bootstrap between node processes started the way the application starts
// them: each from an installation's data folder (its anchors.json and
// bootstrap.json), bootstrap first, then every background service with
// periods of 1-3 s. Two anchors on 127.0.0.1 and .2 and plain nodes from
// 127.0.0.3 on. Links with a killed peer end after a few seconds
// (--idle-timeout-ms). Every wait is a bounded poll of what the nodes report.
//
// Ten nodes from two anchors make one mesh with 3 links each and know both
// anchors, and a post then reaches every follower by the pull cycle alone; a
// fresh node reaches the plain node its bootstrap.json names, pulls its post
// and connects the peer it refers; a node killed and restarted skips its
// bootstrap peers and is back to 3 links; a node whose mesh peers all die
// recovers through the other anchor and the peers it refers.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

// A link to a killed peer ends after 8 s of silence.
constexpr const char* kIdleTimeoutMs = "8000";

json settings(std::uint64_t anchor_period_secs = 2) {
    return {{"pull_period_secs", 1},
            {"pull_stale_age_ms", 0},
            {"diff_interval_secs", 2},
            {"rebalance_period_secs", 3},
            {"social_checkin_period_secs", 3},
            {"anchor_register_period_secs", anchor_period_secs}};
}

std::string connect_string(const NodeProcess& n) { return n.node_id + "@" + n.addr; }

void write_json(const fs::path& path, const json& value) {
    std::ofstream out(path);
    out << value.dump();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> connect_strings(const std::vector<const NodeProcess*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(connect_string(*n));
    return out;
}

// Polls `done` until it holds or `limit` has passed; true when it held.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(250ms);
    }
}

std::vector<std::string> links(NodeProcess& n) { return n.ok({{"cmd", "links"}})["peers"].get<std::vector<std::string>>(); }

bool holds(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

std::set<std::string> known_anchors(NodeProcess& n) {
    std::set<std::string> ids;
    const json reply = n.ok({{"cmd", "known_anchors"}});
    for (const auto& a : reply["anchors"]) ids.insert(a["node_id"].get<std::string>());
    return ids;
}

// The node's activity entries, oldest first.
json activity(NodeProcess& n) {
    json events = n.ok({{"cmd", "command"}, {"name", "get_activity_log"}})["value"]["events"];
    std::stable_sort(events.begin(), events.end(),
                     [](const json& a, const json& b) { return a["timestampMs"] < b["timestampMs"]; });
    return events;
}

// The log filter of the nodes started while it lives (they inherit the
// environment).
class DebugLines {
public:
    explicit DebugLines(const char* filter) {
        if (const char* was = std::getenv("SPDLOG_LEVEL")) saved_ = was;
        ::setenv("SPDLOG_LEVEL", filter, 1);
    }
    ~DebugLines() {
        if (saved_) ::setenv("SPDLOG_LEVEL", saved_->c_str(), 1);
        else ::unsetenv("SPDLOG_LEVEL");
    }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

private:
    std::optional<std::string> saved_;
};

// An installation per node, in one temporary root: <root>/<name> is its data
// folder, <root>/<name>.log its log.
struct Installations {
    TempRoot root;

    struct Files {
        std::vector<std::string> anchors;    // anchors.json, when not empty
        std::vector<std::string> bootstrap;  // bootstrap.json, when not empty
        json services = settings();
        bool anchor = false;
    };

    fs::path data(const std::string& name) const { return root.path() / name; }
    fs::path log(const std::string& name) const { return root.path() / (name + ".log"); }

    // Starts the node of `name` on `bind` with its services; the files are
    // written (or replaced) first.
    std::unique_ptr<NodeProcess> start(const std::string& name, const std::string& bind, const Files& files) {
        const fs::path folder = data(name);
        fs::create_directories(folder);
        if (!files.anchors.empty()) write_json(folder / "anchors.json", files.anchors);
        if (!files.bootstrap.empty()) write_json(folder / "bootstrap.json", files.bootstrap);
        const fs::path services = root.path() / (name + ".services.json");
        write_json(services, files.services);
        std::vector<std::string> extra{"--services", services.string(), "--idle-timeout-ms", kIdleTimeoutMs};
        if (files.anchor) extra.push_back("--anchor");
        return std::make_unique<NodeProcess>(DataFolder{folder}, bind, 60s, std::move(extra));
    }

    // The node's log from byte `from` on.
    std::string log_text(const std::string& name, std::size_t from = 0) const {
        std::ifstream in(log(name));
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        return from < all.size() ? all.substr(from) : std::string();
    }
};

// Whether every node has at least `min_links` links and the links of all of
// them make one component. `why` says what is still missing.
bool one_mesh(const std::vector<NodeProcess*>& nodes, std::size_t min_links, std::string& why) {
    std::map<std::string, std::set<std::string>> edges;
    std::set<std::string> ids;
    for (auto* n : nodes) ids.insert(n->node_id);
    for (auto* n : nodes) {
        const auto peers = links(*n);
        if (peers.size() < min_links) {
            why = n->addr + " has " + std::to_string(peers.size()) + " links";
            return false;
        }
        for (const auto& p : peers) {
            edges[n->node_id].insert(p);
            edges[p].insert(n->node_id);
        }
    }
    std::set<std::string> reached{nodes.front()->node_id};
    std::vector<std::string> open{nodes.front()->node_id};
    while (!open.empty()) {
        const std::string at = open.back();
        open.pop_back();
        for (const auto& next : edges[at]) {
            if (reached.insert(next).second) open.push_back(next);
        }
    }
    for (auto* n : nodes) {
        if (reached.count(n->node_id) == 0) {
            why = n->addr + " is not in the first node's component";
            return false;
        }
    }
    return true;
}

void expect_one_mesh(const std::vector<NodeProcess*>& nodes, std::chrono::milliseconds limit) {
    std::string why;
    const bool formed = eventually(limit, [&] { return one_mesh(nodes, 3, why); });
    ASSERT_TRUE(formed) << why << "\n" << nodes.back()->log_tail();
}

TEST(BootstrapScenarios, TenNodesFromTwoAnchorsMakeOneMeshAndAPostReachesEveryFollowerByPullAlone) {
    Installations at;
    auto a = at.start("anchor-a", "127.0.0.1", {.anchor = true});
    auto b = at.start("anchor-b", "127.0.0.2", {.anchors = connect_strings({a.get()}), .anchor = true});
    const auto anchors = connect_strings({a.get(), b.get()});
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    for (int i = 0; i < 10; ++i) {
        nodes.push_back(at.start("n" + std::to_string(i), "127.0.0." + std::to_string(i + 3), {.anchors = anchors}));
    }
    std::vector<NodeProcess*> all{a.get(), b.get()};
    for (auto& n : nodes) all.push_back(n.get());
    expect_one_mesh(all, 60s);
    for (auto& n : nodes) {
        const auto known = known_anchors(*n);
        EXPECT_EQ(known.count(a->node_id), 1u) << n->addr;
        EXPECT_EQ(known.count(b->node_id), 1u) << n->addr;
    }

    NodeProcess& author = *nodes[0];
    for (int i = 1; i < 10; ++i) nodes[i]->ok({{"cmd", "follow"}, {"id", author.posting_id}});
    const std::string post_id = author.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "to the whole mesh"}})["post_id"];
    for (int i = 1; i < 10; ++i) {
        const bool found =
            nodes[i]->ok({{"cmd", "wait_post"}, {"post_id", post_id}, {"timeout_ms", 60'000}}, 120s)["found"];
        EXPECT_TRUE(found) << nodes[i]->addr << "\n" << nodes[i]->log_tail();
        if (found) EXPECT_EQ(nodes[i]->ok({{"cmd", "get"}, {"post_id", post_id}})["text"], "to the whole mesh");
    }
}

TEST(BootstrapScenarios, AFreshNodeReachesItsBootstrapPeerPullsItsPostAndConnectsThePeerItRefers) {
    Installations at;
    // A plain node with a post, linked to one other plain node.
    auto peer = at.start("peer", "127.0.0.3", {});
    auto other = at.start("other", "127.0.0.4", {});
    other->ok({{"cmd", "connect"}, {"peer", peer->node_id}, {"addr", peer->addr}});
    const std::string post_id = peer->ok({{"cmd", "post"}, {"mode", "public"}, {"text", "first contact"}})["post_id"];

    // The fresh node knows no peer; its bootstrap runs once it follows.
    const fs::path folder = at.data("fresh");
    fs::create_directories(folder);
    write_json(folder / "bootstrap.json", json::array({connect_string(*peer)}));
    NodeProcess fresh(DataFolder{folder}, "127.0.0.5", 60s, {"--idle-timeout-ms", kIdleTimeoutMs});
    ASSERT_TRUE(links(fresh).empty());
    fresh.ok({{"cmd", "follow"}, {"id", peer->posting_id}});
    fresh.ok({{"cmd", "bootstrap"}, {"data", folder.string()}}, 120s);

    EXPECT_TRUE(holds(links(fresh), peer->node_id));
    EXPECT_TRUE(fresh.ok({{"cmd", "wait_post"}, {"post_id", post_id}, {"timeout_ms", 0}})["found"]);
    EXPECT_EQ(known_anchors(fresh), std::set<std::string>{peer->node_id});
    const std::string log = at.log_text("fresh");
    EXPECT_NE(log.find("Loading bootstrap peers from \"" + (folder / "bootstrap.json").string() + "\""),
              std::string::npos);
    EXPECT_NE(log.find("Bootstrap: connected peer=" + peer->node_id), std::string::npos);
    EXPECT_NE(log.find("Bootstrap pull: 1 posts from 1 peers"), std::string::npos) << log;
    EXPECT_NE(log.find("Bootstrap: got anchor referrals count=1"), std::string::npos) << log;
    // The referral is connected by a task of its own after bootstrap returned.
    EXPECT_TRUE(eventually(30s, [&] { return holds(links(fresh), other->node_id); })) << fresh.log_tail();
}

TEST(BootstrapScenarios, ANodeKilledAndRestartedSkipsItsBootstrapPeersAndIsBackToThreeLinks) {
    Installations at;
    auto a = at.start("anchor-a", "127.0.0.1", {.anchor = true});
    auto b = at.start("anchor-b", "127.0.0.2", {.anchors = connect_strings({a.get()}), .anchor = true});
    const Installations::Files files{.anchors = connect_strings({a.get(), b.get()}),
                                     .bootstrap = connect_strings({a.get()})};
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(at.start("n" + std::to_string(i), "127.0.0." + std::to_string(i + 3), files));
    std::vector<NodeProcess*> all{a.get(), b.get()};
    for (auto& n : nodes) all.push_back(n.get());
    expect_one_mesh(all, 60s);

    // Its first start tried the bootstrap peers: no peer was known.
    const std::string first_run = at.log_text("n3");
    ASSERT_NE(first_run.find("Loading bootstrap peers from"), std::string::npos);
    ASSERT_NE(first_run.find("Bootstrap: connecting to peer peer=" + a->node_id), std::string::npos);

    const std::string victim = nodes[3]->node_id;
    const std::string addr = nodes[3]->addr;
    nodes[3]->kill9();
    nodes[3].reset();
    all.pop_back();
    // Restarted once no one holds a link to the dead process (a peer still
    // linked to it would take the new one for a duplicate of its identity).
    ASSERT_TRUE(eventually(60s, [&] {
        return std::none_of(all.begin(), all.end(), [&](NodeProcess* n) { return holds(links(*n), victim); });
    }));
    const std::size_t mark = at.log_text("n3").size();
    nodes[3] = at.start("n3", addr, files);
    ASSERT_EQ(nodes[3]->node_id, victim);
    EXPECT_TRUE(eventually(60s, [&] { return links(*nodes[3]).size() >= 3; })) << nodes[3]->log_tail();

    const std::string second_run = at.log_text("n3", mark);
    EXPECT_EQ(second_run.find("Loading bootstrap peers from"), std::string::npos) << second_run;
    EXPECT_EQ(second_run.find("Bootstrap: connecting to peer"), std::string::npos) << second_run;
    all.push_back(nodes[3].get());
    expect_one_mesh(all, 30s);
}

TEST(BootstrapScenarios, ANodeWhoseMeshPeersAllDieRecoversThroughTheOtherAnchorAndItsReferrals) {
    Installations at;
    // Anchor B's identity is made first, then B is down while the node
    // forms its links through anchor A: the node knows B (anchors.json) but
    // holds no link to it.
    std::string b_id;
    std::string b_addr;
    {
        auto b = at.start("anchor-b", "127.0.0.2", {.anchor = true});
        b_id = b->node_id;
        b_addr = b->addr;
        b->quit();
    }
    auto a = at.start("anchor-a", "127.0.0.1", {.anchor = true});
    const auto only_a = connect_strings({a.get()});
    auto c1 = at.start("c1", "127.0.0.3", {.anchors = only_a});
    auto c2 = at.start("c2", "127.0.0.4", {.anchors = only_a});
    // The node's anchor cycle makes its first pass at start only: a later
    // pass would link it to B as soon as B is back. That pass fails to
    // reach B (its debug line) before B comes back: a dial still trying when
    // B is up would get through.
    std::unique_ptr<NodeProcess> node;
    {
        const DebugLines debug("info,node=debug");
        node = at.start("node", "127.0.0.5",
                        {.anchors = {connect_string(*a), b_id + "@" + b_addr}, .services = settings(3600)});
    }
    expect_one_mesh({a.get(), c1.get(), c2.get(), node.get()}, 60s);
    ASSERT_EQ(known_anchors(*node).count(b_id), 1u);
    ASSERT_TRUE(eventually(60s, [&] {
        return at.log_text("node").find("Anchor cycle: connect failed") != std::string::npos;
    })) << node->log_tail();

    // B back, with two nodes of its own that know nothing of A's.
    auto b = at.start("anchor-b", b_addr, {.anchor = true});
    const auto only_b = connect_strings({b.get()});
    auto d1 = at.start("d1", "127.0.0.6", {.anchors = only_b});
    auto d2 = at.start("d2", "127.0.0.7", {.anchors = only_b});
    ASSERT_TRUE(eventually(60s, [&] {
        const auto l = links(*b);
        return holds(l, d1->node_id) && holds(l, d2->node_id);
    })) << b->log_tail();
    const auto before = links(*node);
    for (const auto* id : {&b->node_id, &d1->node_id, &d2->node_id}) ASSERT_FALSE(holds(before, *id));

    a->kill9();
    c1->kill9();
    c2->kill9();
    // The mesh empties once the links time out, recovery runs through B.
    std::set<std::string> referred{d1->node_id, d2->node_id};
    const bool recovered = eventually(90s, [&] {
        const auto l = links(*node);
        return std::any_of(l.begin(), l.end(), [&](const std::string& id) { return referred.count(id) != 0; });
    });
    EXPECT_TRUE(recovered) << node->log_tail();

    const json events = activity(*node);
    auto first = [&](const std::function<bool(const json&)>& match) {
        const auto it = std::find_if(events.begin(), events.end(), match);
        return it == events.end() ? -1 : static_cast<int>(it - events.begin());
    };
    const int triggered = first([](const json& e) { return e["message"] == "Recovery triggered: mesh empty"; });
    const int connected = first([&](const json& e) {
        return e["message"] == "Connected to anchor" && e["peerId"].is_string() && e["peerId"] == b->node_id;
    });
    ASSERT_GE(triggered, 0) << events.dump(1);
    ASSERT_GE(connected, 0) << events.dump(1);
    EXPECT_LT(triggered, connected) << events.dump(1);
}

}  // namespace
}  // namespace nimbrel::e2e::test
