// Whole nodes behind the lab's real NATs, each a process of its own in its
// host's namespace, reading their NAT from the lab's STUN servers. A third
// node on the internet side links with both. Behind two cone NATs a sync by
// id alone with a node never linked goes through that node's introduction
// and a hole punch, and ends on a direct connection; behind the symmetric
// NAT against the port-restricted one no punch gets through, and the sync
// pulls through the third node's session relay instead. A node asking an
// anchor for referrals reaches a referred node behind a NAT, which its
// address at the anchor does not let through, by the anchor's introduction
// and a punch. A node behind the UPnP router lists its mapping first among
// the addresses the application shows it, as its own command gives them. Every process, folder and namespace is gone at the end,
// whatever the outcome.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "natlab/lab.hpp"
#include "natlab_e2e/node_process.hpp"
#if NIMBREL_LAB_COMMANDS
#include <nlohmann/json.hpp>

#include "natlab_e2e/command_verb.hpp"
#endif

namespace nimbrel::natlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nodeproc::NodeProcess;
using nodeproc::NodeSpec;
using nodeproc::ok_fields;

// Whatever a lab host's namespace still runs: empty once every node is gone.
std::string processes_in(const Lab& lab, const std::string& host) {
    std::string cmd = "ip netns pids " + lab.prefix() + host + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

std::string namespaces_of(const std::string& prefix) {
    std::string out;
    if (FILE* p = ::popen("ip netns list 2>/dev/null", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line = buf;
            if (line.rfind(prefix, 0) == 0) out += line;
        }
        ::pclose(p);
    }
    return out;
}

// One lab for the program; after it is torn down no namespace of its prefix is left.
class NodeLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new Lab("e");
        why_not_ = lab_->up(skip_);
    }
    static void TearDownTestSuite() {
        const std::string prefix = lab_->prefix();
        lab_->down();
        delete lab_;
        lab_ = nullptr;
        if (!skip_) {
            EXPECT_EQ(namespaces_of(prefix), "") << "the lab left namespaces behind";
        }
    }
    void SetUp() override {
        if (skip_) GTEST_SKIP() << why_not_;
        ASSERT_TRUE(why_not_.empty()) << why_not_;
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("nimbrel-natlab-e2e-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Nodes first (each quits, or is killed), then their folders.
        for (auto& n : nodes_) n->stop();
        for (const auto& started : started_) {
            const std::string left = "\n" + processes_in(lab(), started.host);
            EXPECT_EQ(left.find("\n" + std::to_string(started.pid) + "\n"), std::string::npos)
                << "node process " << started.pid << " stayed in " << started.host;
            // The lab's own servers run in the internet namespace only.
            if (started.host != "inet") {
                EXPECT_EQ(processes_in(lab(), started.host), "") << started.host;
            }
        }
        nodes_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
        EXPECT_FALSE(fs::exists(root_)) << "the test's folder stayed";
    }
    static Lab& lab() { return *lab_; }

    // A node in `host`'s namespace; `bind` fixed for the internet side only.
    NodeProcess& start(const std::string& name, const std::string& host, std::optional<std::string> bind = {},
                       std::optional<std::string> upnp_gateway = {}) {
        NodeSpec spec;
        spec.folder = root_ / name;
        spec.netns = "/run/netns/" + lab().prefix() + host;
        spec.bind = std::move(bind);
        spec.upnp_gateway = std::move(upnp_gateway);
        spec.stun_servers = {"203.0.113.1:3478", "198.51.100.1:3478"};
#if NIMBREL_LAB_COMMANDS
        spec.extend = [](auto& commands) { nodeproc::add_command_verb(commands); };
#endif
        nodes_.push_back(std::make_unique<NodeProcess>(std::move(spec)));
        started_.push_back({nodes_.back()->pid(), host});
        return *nodes_.back();
    }

private:
    static inline Lab* lab_ = nullptr;
    static inline bool skip_ = false;
    static inline std::string why_not_;
    fs::path root_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
    struct Started {
        pid_t pid;
        std::string host;
    };
    std::vector<Started> started_;
};

struct Ids {
    std::string node, persona;
};

Ids ids_of(NodeProcess& p) {
    auto f = ok_fields(p.ask("id"));
    if (f.size() != 2) return {};
    return {f[0], f[1]};
}

// B (behind one NAT) and A (behind another) each link with the relay I on
// the internet side, B first, so that A learns from I that I reaches B. B
// holds a public post that A follows. Returns the post's id.
struct Trio {
    Ids a, b, i;
    std::string post;
};

Trio link_through(NodeProcess& a, NodeProcess& b, NodeProcess& i, const std::string& i_addr) {
    Trio t;
    EXPECT_TRUE(i.ready()) << i.ready_answer();
    EXPECT_TRUE(b.ready()) << b.ready_answer();
    EXPECT_TRUE(a.ready()) << a.ready_answer();
    t.a = ids_of(a);
    t.b = ids_of(b);
    t.i = ids_of(i);
    EXPECT_FALSE(t.a.node.empty() || t.b.node.empty() || t.i.node.empty());
    EXPECT_EQ(b.ask("connect " + t.i.node + " " + i_addr), "ok");
    EXPECT_EQ(a.ask("connect " + t.i.node + " " + i_addr), "ok");
    auto posted = ok_fields(b.ask("post A public post from behind the NAT"));
    EXPECT_EQ(posted.size(), 1u);
    if (!posted.empty()) t.post = posted[0];
    EXPECT_EQ(a.ask("follow " + t.b.persona), "ok");
    EXPECT_EQ(a.ask("has " + t.post), "ok 0");
    return t;
}

// Address-restricted against port-restricted: both keep their ports (eim),
// so the introduction's punch joins them directly.
TEST_F(NodeLab, BehindTwoConeNatsASyncByIdGoesThroughAPunchedDirectConnection) {
    auto& i = start("i", "inet", "203.0.113.3:4433");
    auto& b = start("b", "h-port");
    auto& a = start("a", "h-restricted");
    auto t = link_through(a, b, i, "203.0.113.3:4433");
    ASSERT_FALSE(HasFailure());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a.ask("sync " + t.b.node, 120s), "ok");
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("cone pair: sync took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(a.ask("has " + t.post), "ok 1");
    // Directly: the connection A holds to B ends at B's router, not at I.
    auto route = ok_fields(a.ask("route " + t.b.node));
    ASSERT_EQ(route.size(), 2u);
    EXPECT_EQ(route[0], "direct");
    EXPECT_EQ(route[1].rfind("203.0.113.13:", 0), 0u) << route[1];
}

// Symmetric against port-restricted: the punch runs its full traversal and
// fails; the sync's pull then goes through I's pipe, served by B's own dispatch,
// and the post arrives and verifies with no direct connection between them.
TEST_F(NodeLab, SymmetricAgainstPortRestrictedSyncsThroughTheSessionRelay) {
    auto& i = start("i", "inet", "203.0.113.3:4434");
    auto& b = start("b", "h-port");
    auto& a = start("a", "h-symmetric");
    auto t = link_through(a, b, i, "203.0.113.3:4434");
    ASSERT_FALSE(HasFailure());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a.ask("sync " + t.b.node, 420s), "ok");
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("symmetric pair: sync took %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
    EXPECT_EQ(a.ask("has " + t.post), "ok 1");
    EXPECT_EQ(a.ask("route " + t.b.node), "ok none");
    // The pipe carried one request and left nothing registered for B.
    EXPECT_EQ(a.ask("mesh"), "ok 1");
}

// The answer to `command` once it differs from `not_yet`, asked every 50 ms
// for up to 5 s (the last answer when it never did).
std::string once_not(NodeProcess& p, const std::string& command, const std::string& not_yet) {
    std::string answer;
    for (int i = 0; i < 100; ++i) {
        answer = p.ask(command);
        if (answer != not_yet) break;
        std::this_thread::sleep_for(50ms);
    }
    return answer;
}

// Z is an anchor on the internet side; B (port-restricted) registers with it,
// A (full cone) knows Z only as an anchor. Z refers B at the address B gave
// it, B's own host address on its LAN: every lab LAN uses the same range, so
// from A's side that address is A's own host, and A's direct dial reaches
// nothing. A's referral walk then asks Z to introduce it, and the punch
// between the two routers' mappings leaves a punched session on both sides.
TEST_F(NodeLab, AReferralThatCannotBeDialledEndsInASessionPunchedThroughTheAnchor) {
    auto& z = start("z", "inet", "203.0.113.3:4435");
    auto& b = start("b", "h-port");
    auto& a = start("a", "h-full");
    ASSERT_TRUE(z.ready()) << z.ready_answer();
    ASSERT_TRUE(b.ready()) << b.ready_answer();
    ASSERT_TRUE(a.ready()) << a.ready_answer();
    const auto ia = ids_of(a), ib = ids_of(b), iz = ids_of(z);
    ASSERT_FALSE(ia.node.empty() || ib.node.empty() || iz.node.empty());

    ASSERT_EQ(b.ask("connect " + iz.node + " 203.0.113.3:4435"), "ok");
    ASSERT_EQ(b.ask("register " + iz.node), "ok");
    // The registration is a one-way stream: Z enters it once it has read it.
    const auto referred = ok_fields(once_not(z, "registered " + ib.node, "ok none"));
    ASSERT_FALSE(referred.empty() || referred.front() == "none") << "Z never registered B";
    // The walk dials the first address alone: B's host, not its router.
    EXPECT_EQ(referred.front().rfind("192.0.2.10:", 0), 0u) << referred.front();

    ASSERT_EQ(a.ask("anchor " + iz.node + " 203.0.113.3:4435"), "ok");
    EXPECT_EQ(a.ask("session " + ib.node), "ok none");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a.ask("referrals", 120s), "ok Got 1 referrals from 1 anchors");
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("referral punch: request_referrals took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // Punched sessions, each ending at the other's router.
    auto at_a = ok_fields(a.ask("session " + ib.node));
    ASSERT_EQ(at_a.size(), 2u);
    EXPECT_EQ(at_a[0], "holepunch");
    EXPECT_EQ(at_a[1].rfind("203.0.113.13:", 0), 0u) << at_a[1];
    auto at_b = ok_fields(once_not(b, "session " + ia.node, "ok none"));
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[0], "holepunch");
    EXPECT_EQ(at_b[1].rfind("203.0.113.11:", 0), 0u) << at_b[1];
    // A's link with the anchor it asked stays up.
    EXPECT_EQ(a.ask("linked " + iz.node), "ok 1");
}

#if NIMBREL_LAB_COMMANDS
// The UPnP router's gateway, as its LAN hosts reach it.
constexpr char kLabGateway[] = "http://192.0.2.1:2189/rootDesc.xml";

// get_our_info of a node behind the UPnP router: the mapping the node took
// on its way up (the router's address, the node's own port) stands first,
// labelled as a mapping, ahead of the host's own addresses; `upnp` is set.
TEST_F(NodeLab, BehindTheUpnpRouterOurInfoListsTheMappingFirst) {
    auto& u = start("u", "h-upnp", {}, kLabGateway);
    ASSERT_TRUE(u.ready()) << u.ready_answer();
    const std::string answer = u.ask("command get_our_info");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const auto info = nlohmann::json::parse(answer.substr(3));
    EXPECT_EQ(info.at("upnp"), true) << info.dump();
    const auto& list = info.at("addresses");
    ASSERT_GE(list.size(), 2u) << info.dump();
    EXPECT_EQ(list[0].at("status"), "UPnP external") << info.dump();
    EXPECT_EQ(list[0].at("family"), "IPv4");
    // The router's address, on the node's own port: the gateway grants the
    // port asked for when it is free, and it is here.
    const auto bound = ok_fields(u.ask("addr"));
    ASSERT_EQ(bound.size(), 1u);
    const std::string port = bound[0].substr(bound[0].rfind(':') + 1);
    EXPECT_EQ(list[0].at("addr"), "203.0.113.15:" + port) << info.dump();
    // After it, the host's own address on that port, and no second mapping.
    // (The lab's LAN range is a documentation block, which reads as public,
    // so its label is the external one of the node's NAT, not "LAN".)
    bool host_listed = false;
    for (std::size_t k = 1; k < list.size(); ++k) {
        EXPECT_NE(list[k].at("status"), "UPnP external") << info.dump();
        if (list[k].at("addr") == "192.0.2.10:" + port) host_listed = true;
    }
    EXPECT_TRUE(host_listed) << info.dump();
}
#endif

}  // namespace
}  // namespace nimbrel::natlab
