// The circle commands at size: remove_circle_member through the dispatcher on
// a circle of 500 members, against the bare crypto::rotate_group_key for the
// same list (the 499 members left and this node's own id) in the same run;
// goal at most 1.5x. The command runs in full: the member's removal, the
// rotation's transaction, the distribution post to the members left, its
// store and announcement. Each run removes one member and puts it back
// untimed, so every removal starts from 500 members. The bare distribution
// post for the same list is printed beside them (no goal: its share).
// Medians of repeated runs, command and references alternating.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <sodium.h>

#include "app/node_handle.hpp"
#include "bench_util.hpp"
#include "command_node.hpp"
#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 21;
constexpr int kMembers = 500;
constexpr const char* kCircle = "Family";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double time_ms(F fn) {
    const auto t = Clock::now();
    fn();
    return ms_since(t);
}

void verdict(const char* what, double ratio, const char* goal, bool met) {
    std::printf("  %-58s %8.2fx   goal %-8s %s\n", what, ratio, goal, met ? "met" : "not met");
}

types::NodeId random_member() {
    crypto::Seed seed{};
    randombytes_buf(seed.data(), seed.size());
    return crypto::public_key_from_seed(seed);
}

// A node of its own with the command bodies in a dispatcher.
struct Setup : bench::CommandNode {
    template <class F>
    void with_db(F fn) {
        pool.run([](node::Node* n, F fn) -> asio::awaitable<int> {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            fn(*n, *db);
            co_return 0;
        }(node.get(), std::move(fn)));
    }

    types::GroupKeyRecord group() {
        std::optional<types::GroupKeyRecord> out;
        with_db([&](node::Node& n, storage::Storage& db) {
            out = db.get_group_key_by_circle(kCircle, node::own_ids(db, n));
        });
        if (!out) throw std::runtime_error("no group key");
        return *out;
    }
};

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::printf("circle commands benchmark (medians of %d runs, a circle of %d members)\n", kRuns, kMembers);
    bench::print_load();

    Setup s;
    s.call("create_circle", {{"name", kCircle}});
    std::vector<types::NodeId> members;
    for (int i = 0; i < kMembers; ++i) members.push_back(random_member());
    s.with_db([&](node::Node&, storage::Storage& db) {
        db.transaction([&] {
            for (const auto& m : members) db.add_circle_member(kCircle, m);
        });
    });

    std::vector<double> command, bare_rotation, bare_distribution;
    for (int i = 0; i < kRuns; ++i) {
        // A different member each run, put back untimed afterwards.
        const types::NodeId removed = members[static_cast<std::size_t>(i) % members.size()];
        std::vector<types::NodeId> left;
        s.with_db([&](node::Node& n, storage::Storage& db) {
            for (const auto& m : db.get_circle_members(kCircle)) {
                if (m != removed) left.push_back(m);
            }
            left.push_back(n.node_id);
        });
        if (left.size() != kMembers) throw std::runtime_error("the circle is not at its size");
        const std::uint64_t epoch = s.group().epoch;

        command.push_back(time_ms([&] {
            s.call("remove_circle_member", {{"circleName", kCircle}, {"nodeIdHex", types::id_to_hex(removed)}});
        }));
        const types::GroupKeyRecord after = s.group();
        if (after.epoch != epoch + 1) throw std::runtime_error("the removal did not rotate");

        crypto::RotatedGroupKey rotated;
        bare_rotation.push_back(
            time_ms([&] { rotated = crypto::rotate_group_key(s.node->default_posting_secret, epoch, left); }));
        if (rotated.member_keys.size() != left.size()) throw std::runtime_error("a short rotation");

        std::vector<types::NodeId> recipients;
        for (const auto& key : rotated.member_keys) {
            if (key.member != s.node->default_posting_id) recipients.push_back(key.member);
        }
        bare_distribution.push_back(time_ms([&] {
            group_key_distribution::build_distribution_post(s.node->default_posting_id, s.node->default_posting_secret,
                                                            after, rotated.seed, recipients);
        }));
        crypto::wipe(rotated.seed);

        s.with_db([&](node::Node&, storage::Storage& db) { db.add_circle_member(kCircle, removed); });
    }

    const double c = bench::median(command), r = bench::median(bare_rotation), d = bench::median(bare_distribution);
    std::printf("remove_circle_member at %d members: command %.3f ms, bare rotate_group_key %.3f ms, "
                "bare distribution post %.3f ms\n",
                kMembers, c, r, d);
    verdict("vs the bare rotate_group_key for the same list", c / r, "<= 1.5", c <= 1.5 * r);
    std::printf("  %-58s %8.2fx   (no goal: its share)\n", "bare distribution post vs bare rotate_group_key", d / r);
    bench::print_load();
    return 0;
}
