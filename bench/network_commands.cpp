// The network commands at size: get_redundancy_info through the dispatcher
// on a node holding 10,000 posts of its two posting identities (the default
// one and a persona), half of them with replica rows (one or two copies,
// some confirmed too long ago to count), against the same counting
// statement run bare through SQLite's C API on a connection of its own,
// once per posting identity, with the rows bucketed the same way. Goal:
// the command within 1.2x of the bare statements. Medians of repeated
// runs, alternated so that a busy machine weighs on both alike.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 31;
constexpr int kPosts = 10'000;
constexpr std::int64_t kHourMs = 3'600'000;

// The statement the command's storage call runs for each posting identity.
constexpr const char* kCounting =
    "SELECT p.id, (SELECT COUNT(*) FROM post_replicas r WHERE r.post_id = p.id AND r.last_confirmed_ms >= ?2) "
    "FROM posts p WHERE p.author = ?1";

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Counts {
    std::uint64_t total = 0, zero = 0, one = 0, two_plus = 0;
    bool operator==(const Counts&) const = default;
};

// A node of its own with the command bodies in a dispatcher.
struct Setup : bench::CommandNode {
    types::NodeId persona{};

    // Posts alternating between the default posting identity and a
    // persona; every even one with replica rows: one fresh copy, two fresh
    // copies, or a fresh and a stale one (which counts as one).
    void fill() {
        crypto::Seed seed{};
        randombytes_buf(seed.data(), seed.size());
        persona = crypto::public_key_from_seed(seed);
        const types::NodeId own = node->default_posting_id;
        const std::int64_t now = wall_ms();
        with_db([&](storage::Storage& db) {
            types::PostingIdentity p;
            p.node_id = persona;
            p.display_name = "Second";
            p.secret_seed = seed;
            db.upsert_posting_identity(p);
            db.transaction([&] {
                for (int i = 0; i < kPosts; ++i) {
                    types::Post post;
                    post.author = i % 2 ? persona : own;
                    post.content = "post number " + std::to_string(i);
                    post.timestamp_ms = 1'000'000 + static_cast<std::uint64_t>(i) * 7;
                    const auto id = content::compute_post_id(post);
                    db.store_post(id, post);
                    if (i % 2 != 0) continue;
                    const int copies = i % 6 == 0 ? 1 : 2;
                    for (int c = 0; c < copies; ++c) {
                        types::NodeId holder{};
                        randombytes_buf(holder.data(), holder.size());
                        const bool stale = i % 6 == 4 && c == 1;
                        db.db()
                            .prepare("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) "
                                     "VALUES (?1, ?2, ?3)")
                            .bind_all(id, holder, stale ? now - 2 * kHourMs : now - 1000)
                            .exec();
                    }
                }
            });
        });
    }
};

// The counting statement run bare, once per posting identity.
struct Bare : bench::BareDb {
    using BareDb::BareDb;

    void count(const types::NodeId& author, std::int64_t cutoff, Counts& into) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, kCounting, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error("bad statement");
        sqlite3_bind_blob(st, 1, author.data(), static_cast<int>(author.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, cutoff);
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (sqlite3_column_bytes(st, 0) != 32 || sqlite3_column_blob(st, 0) == nullptr) {
                throw std::runtime_error("a post id of the wrong size");
            }
            ++into.total;
            const std::int64_t copies = sqlite3_column_int64(st, 1);
            if (copies == 0) ++into.zero;
            else if (copies == 1) ++into.one;
            else ++into.two_plus;
        }
        sqlite3_finalize(st);
    }

    Counts all(const std::vector<types::NodeId>& authors) {
        const std::int64_t cutoff = wall_ms() - kHourMs;
        Counts c;
        for (const auto& a : authors) count(a, cutoff, c);
        return c;
    }
};

Counts from_answer(const desktop::Json& j) {
    return {j.at("total").get<std::uint64_t>(), j.at("zeroReplicas").get<std::uint64_t>(),
            j.at("oneReplica").get<std::uint64_t>(), j.at("twoPlusReplicas").get<std::uint64_t>()};
}

void print_load() {
    std::array<double, 3> load{};
    if (getloadavg(load.data(), 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::printf("network commands benchmark (medians of %d runs)\n", kRuns);
    print_load();

    Setup s;
    s.fill();
    const std::vector<types::NodeId> authors{s.node->default_posting_id, s.persona};
    Bare bare(s.db_path);

    // Both sides must count the same thing before either is timed.
    const Counts answered = from_answer(s.call("get_redundancy_info"));
    const Counts counted = bare.all(authors);
    if (!(answered == counted) || answered.total != kPosts || answered.zero != kPosts / 2) {
        std::fprintf(stderr,
                     "the command and the bare statements disagree: %llu/%llu/%llu/%llu vs %llu/%llu/%llu/%llu\n",
                     static_cast<unsigned long long>(answered.total), static_cast<unsigned long long>(answered.zero),
                     static_cast<unsigned long long>(answered.one), static_cast<unsigned long long>(answered.two_plus),
                     static_cast<unsigned long long>(counted.total), static_cast<unsigned long long>(counted.zero),
                     static_cast<unsigned long long>(counted.one), static_cast<unsigned long long>(counted.two_plus));
        return 1;
    }
    std::printf("counts: total %llu, no replica %llu, one %llu, two or more %llu\n",
                static_cast<unsigned long long>(answered.total), static_cast<unsigned long long>(answered.zero),
                static_cast<unsigned long long>(answered.one), static_cast<unsigned long long>(answered.two_plus));

    std::vector<double> command, reference;
    for (int i = 0; i < kRuns; ++i) {
        auto t = Clock::now();
        s.call("get_redundancy_info");
        command.push_back(ms_since(t));
        t = Clock::now();
        bare.all(authors);
        reference.push_back(ms_since(t));
    }
    const double c = median(command), r = median(reference);
    std::printf("get_redundancy_info at %d posts of two posting identities, replica rows for half: command %.3f ms, "
                "bare counting statements %.3f ms\n",
                kPosts, c, r);
    std::printf("  %-58s %8.2fx   goal %-8s %s\n", "vs the bare counting statements", c / r, "<= 1.2",
                c <= 1.2 * r ? "met" : "NOT MET");
    print_load();
    return 0;
}
