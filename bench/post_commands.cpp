// The post commands at size, each against its reference in the same run:
// - get_feed_page of 20 through the dispatcher at 10,000 and 100,000 public
//   posts by five authors with reactions and comments, against the bare feed
//   query of 21 rows and against the bare sum of every statement the command
//   ran (recorded from the node's connections, replayed through SQLite's C
//   API on a connection of its own); goals 8x and 1.5x, and the larger
//   store's page within 1.2x of the smaller one's. Also the case with a fifth
//   of the posts encrypted to the reader (no goal: decryption's share).
// - get_badge_counts at 10,000 posts against stepping every row of its two
//   listings through the C API; goals 3x and under 50 ms.
// - post_to_dto_batch against 20 calls of post_to_dto on a page of 20 by
//   four authors; goal at least 4x faster.
// Medians of repeated runs; every ratio is printed beside its goal.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <sodium.h>

#include "app/node_handle.hpp"
#include "bench_util.hpp"
#include "command_node.hpp"
#include "commands/binder.hpp"
#include "commands/posts/post_records.hpp"
#include "dispatcher.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/intent.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

// An odd number of runs leaves one true middle sample: with 31 sorted times the median is index
// 15, with fifteen on each side.
constexpr int kRuns = 31;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Times each call of fn by itself and returns the sorted middle. The number of runs must be at
// least 1, because an empty list has no middle to index. With 1 it is a plain stopwatch, which is
// how the loops below use it to interleave several measurements.
template <class F>
double median_ms(int runs, F fn) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        fn();
        v.push_back(ms_since(t));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The goal is only printed text; the caller works out met by itself, so a changed limit has to be
// changed in both arguments.
void verdict(const char* what, double ratio, const char* goal, bool met) {
    std::printf("  %-58s %8.2fx   goal %-8s %s\n", what, ratio, goal, met ? "met" : "NOT MET");
}

// The id is the public key derived from the seed. The seed is kept because encrypting a post needs
// the author's secret side as well.
struct Author {
    types::NodeId id{};
    crypto::Seed seed{};
};

Author make_author() {
    Author a;
    randombytes_buf(a.seed.data(), a.seed.size());
    a.id = crypto::public_key_from_seed(a.seed);
    return a;
}

// A node of its own with the command bodies in a dispatcher.
struct Setup : bench::CommandNode {
    // Posts by five followed authors, newest `count`, every fifth encrypted
    // to us when asked; each post with a few reactions and comments.
    void fill(int count, bool encrypted_fifth, int first_index = 0) {
        // Static, so every Setup and every later fill shares the same five authors. Without it,
        // growing a store with a second fill would leave it with ten followed authors, and the two
        // sizes would no longer be comparable.
        static std::vector<Author> authors = [] {
            std::vector<Author> a;
            for (int i = 0; i < 5; ++i) a.push_back(make_author());
            return a;
        }();
        const types::NodeId me = node->default_posting_id;
        with_db([&](storage::Storage& db) {
            // The feed query joins on follows, so posts by an author not followed here would be
            // missing from the feed.
            for (const auto& a : authors) db.add_follow(a.id);
            // One transaction covers the whole fill; a commit for every row would make 10,000
            // posts with their reactions and comments very slow to store.
            db.transaction([&] {
                // Starting at first_index lets a second fill continue the numbering, and with it
                // the timestamps, instead of repeating them.
                for (int i = first_index; i < first_index + count; ++i) {
                    const Author& a = authors[static_cast<std::size_t>(i % 5)];
                    types::PostId id{};
                    randombytes_buf(id.data(), id.size());
                    types::Post post;
                    post.author = a.id;
                    // Steps of 7 ms keep timestamps distinct and rising: post 3 is at 1,000,021
                    // and post 4 at 1,000,028. The reactions (+1) and comments (+2 and +3) fall
                    // before the next post.
                    post.timestamp_ms = 1'000'000 + static_cast<std::uint64_t>(i) * 7;
                    types::PostVisibility vis{types::PostVisibility::Public{}};
                    types::VisibilityIntent intent{types::VisibilityIntent::Public{}};
                    // Since authors also rotate by i % 5, every encrypted post is by the first
                    // author. The newest twenty of 10,000 posts, 9,980 to 9,999, hold four of
                    // them.
                    if (encrypted_fifth && i % 5 == 0) {
                        auto enc = crypto::encrypt_post("a post for the reader " + std::to_string(i), a.seed, a.id,
                                                        std::vector<types::NodeId>{me});
                        post.content = enc.content;
                        // The recipients go into the visibility, apart from the encrypted content,
                        // and both must come from the same encrypt_post result.
                        vis.value = types::PostVisibility::Encrypted{enc.recipients};
                        intent.value = types::VisibilityIntent::Direct{{me}};
                    } else {
                        post.content = "public post number " + std::to_string(i);
                    }
                    db.store_post_with_intent(id, post, vis, intent);
                    // Gives 0 to 3 reactions in rotation, each by a different author, so no
                    // reactor appears twice on one post.
                    for (int r = 0; r < i % 4; ++r) {
                        types::Reaction re;
                        re.reactor = authors[static_cast<std::size_t>(r)].id;
                        re.post_id = id;
                        re.emoji = r % 2 ? "❤" : "👍";
                        re.timestamp_ms = post.timestamp_ms + 1;
                        db.store_reaction(re);
                    }
                    for (int c = 0; c < i % 3; ++c) {
                        types::InlineComment cm;
                        cm.author = authors[static_cast<std::size_t>(c)].id;
                        cm.post_id = id;
                        cm.content = "nice";
                        cm.timestamp_ms = post.timestamp_ms + 2 + static_cast<std::uint64_t>(c);
                        // Filler of 64 bytes, not made from the author's seed.
                        cm.signature.assign(64, 1);
                        db.store_comment(cm);
                    }
                }
            });
        });
    }
};

// A connection of its own for the references.
using Bare = bench::BareDb;

// The NULL test is needed because in SQL a comparison with NULL is not true, so posts without an
// intent would drop out. The inner double quotes are part of the compared text. A Direct intent is
// not among the four and passes.
constexpr const char* kNotSpecial =
    "(p.visibility_intent IS NULL OR (p.visibility_intent != '\"Control\"' AND p.visibility_intent != '\"Profile\"' "
    "AND p.visibility_intent != '\"Announcement\"' AND p.visibility_intent != '\"GroupKeyDistribute\"'))";

// The limit is appended as it stands, so it needs its leading space; an empty string lists every
// row. Ordering by id after the timestamp keeps the order fixed when two posts share a time.
std::string feed_sql(const char* limit) {
    return std::string("SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility FROM posts p "
                       "INNER JOIN follows f ON p.author = f.node_id WHERE ") +
           kNotSpecial + " ORDER BY p.timestamp_ms DESC, p.id DESC" + limit;
}

std::string all_sql() {
    return std::string("SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility FROM posts p WHERE ") +
           kNotSpecial + " ORDER BY p.timestamp_ms DESC, p.id DESC";
}

// The statements the node's connections run during `fn`, with their values.
struct Recorder {
    // The one list is filled from the traces of all the pool's connections, so each append takes
    // the lock.
    std::mutex mutex;
    std::vector<std::string> statements;

    // SQLite calls this as a statement starts. The expanded text has the bound values written in,
    // so it can be replayed later without binding anything.
    static int on_trace(unsigned, void* self, void* stmt, void*) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        // The null test must come first: SQLite can return null here, and a string_view cannot be
        // built from it.
        if (text && !std::string_view(text).starts_with("--")) {
            auto* r = static_cast<Recorder*>(self);
            std::lock_guard lock(r->mutex);
            r->statements.emplace_back(text);
        }
        // The expanded text belongs to the caller and must be freed by SQLite's own function,
        // which accepts null.
        sqlite3_free(text);
        return 0;
    }

    // The connections keep a bare pointer to this recorder while tracing is on, so it must be
    // switched off before the recorder goes out of scope.
    void install(Setup& s, bool on) {
        s.pool.run([](node::Node* n, Recorder* self, bool on) -> asio::awaitable<int> {
            // All guards are held together until the end. Releasing each before taking the next
            // could hand back the same connection and leave others untraced.
            std::vector<storage::StorageGuard> all;
            for (std::size_t i = 0; i < storage::StoragePool::kConnections; ++i) {
                auto getting = n->storage->get();
                all.push_back(co_await std::move(getting));
            }
            for (auto& g : all) {
                sqlite3_trace_v2(g->db().sqlite().getHandle(), on ? SQLITE_TRACE_STMT : 0, on ? &on_trace : nullptr,
                                 self);
            }
            co_return 0;
        }(s.node.get(), this, on));
    }
};

struct FeedFigures {
    double command = 0, bare_query = 0, bare_sum = 0;
    std::size_t statements = 0;
};

// Tracing covers one call only and is off again before the timed loop, so its cost does not weigh
// on the command's figure.
FeedFigures feed_page(Setup& s) {
    const desktop::Json args{{"limit", 20}};
    // Besides checking for a full page, this untimed call runs first, so the recorded call is not
    // the first one on the store.
    if (s.call("get_feed_page", args)["posts"].size() != 20) throw std::runtime_error("a short page");
    Recorder rec;
    rec.install(s, true);
    s.call("get_feed_page", args);
    rec.install(s, false);
    Bare bare(s.db_path);
    const std::string query = feed_sql(" LIMIT 21");
    FeedFigures out;
    out.statements = rec.statements.size();
    // Alternate, so that a busy machine weighs on all three alike.
    std::vector<double> c, q, sum;
    for (int i = 0; i < kRuns; ++i) {
        c.push_back(median_ms(1, [&] { s.call("get_feed_page", args); }));
        q.push_back(median_ms(1, [&] { bare.run(query); }));
        sum.push_back(median_ms(1, [&] {
            for (const auto& st : rec.statements) bare.run(st);
        }));
    }
    // Sorted through pointers so that the three lists themselves are ordered before their middles
    // are read.
    for (auto* v : {&c, &q, &sum}) std::sort(v->begin(), v->end());
    out.command = c[c.size() / 2];
    out.bare_query = q[q.size() / 2];
    out.bare_sum = sum[sum.size() / 2];
    return out;
}

void print_feed(const char* label, const FeedFigures& f) {
    std::printf("get_feed_page of 20, %s: command %.3f ms, bare feed query %.3f ms, bare sum of its %zu statements %.3f ms\n",
                label, f.command, f.bare_query, f.statements, f.bare_sum);
}

}  // namespace

int main() {
    // sodium_init returns 1 when already initialised, so only a negative value is a failure. It
    // must precede the random seeds and ids.
    if (sodium_init() < 0) return 1;
    std::printf("post commands benchmark (medians of %d runs)\n", kRuns);

    // Declared outside the blocks because the public page's figure is still needed after its store
    // is gone, to compare with the encrypted case.
    FeedFigures small, large, mixed;
    {
        Setup s;
        s.fill(10'000, false);
        small = feed_page(s);
        print_feed("10,000 public posts", small);
        verdict("vs the bare feed query", small.command / small.bare_query, "<= 8", small.command <= 8 * small.bare_query);
        verdict("vs the bare sum of its statements", small.command / small.bare_sum, "<= 1.5",
                small.command <= 1.5 * small.bare_sum);

        // Badge counts on the same 10,000 posts.
        Bare bare(s.db_path);
        const std::string feed_all = feed_sql("");
        const std::string all = all_sql();
        std::vector<double> cmd, ref;
        for (int i = 0; i < kRuns; ++i) {
            cmd.push_back(median_ms(1, [&] { s.call("get_badge_counts", {{"lastFeedViewMs", 0}}); }));
            ref.push_back(median_ms(1, [&] {
                bare.run(feed_all);
                bare.run(all);
            }));
        }
        std::sort(cmd.begin(), cmd.end());
        std::sort(ref.begin(), ref.end());
        const double c = cmd[cmd.size() / 2], r = ref[ref.size() / 2];
        std::printf("get_badge_counts at 10,000 posts: command %.3f ms, bare rows of its two listings %.3f ms\n", c, r);
        verdict("vs the bare listings", c / r, "<= 3", c <= 3 * r);
        std::printf("  %-58s %8.3f ms  goal < 50 ms %s\n", "absolute", c, c < 50 ? "met" : "NOT MET");

        // The page builder against the one-post builder, 20 posts by four authors.
        auto listed = s.pool.run([](node::Node* n) -> asio::awaitable<std::vector<desktop::commands::posts::ListedPost>> {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            std::vector<desktop::commands::posts::ListedPost> out;
            std::set<types::NodeId> authors;
            for (auto& p : db->get_feed_page(std::nullopt, 200)) {
                if (!authors.contains(p.post.author)) {
                    // Once four authors are chosen, posts by the fifth are skipped. As authors
                    // rotate, four of every five rows are kept, so twenty posts need 24 rows and
                    // the 200 asked for are ample.
                    if (authors.size() == 4) continue;
                    authors.insert(p.post.author);
                }
                out.push_back({p.id, p.post, p.visibility, std::nullopt});
                if (out.size() == 20) break;
            }
            co_return out;
        }(s.node.get()));
        std::vector<double> batch, single;
        for (int i = 0; i < kRuns; ++i) {
            batch.push_back(median_ms(1, [&] { s.pool.run(desktop::commands::posts::post_to_dto_batch(*s.node, listed)); }));
            // Each post goes through the pool in a run of its own, so this figure includes one
            // hand-over per post where the batch has one in all.
            single.push_back(median_ms(1, [&] {
                for (const auto& p : listed) s.pool.run(desktop::commands::posts::post_to_dto(*s.node, p));
            }));
        }
        std::sort(batch.begin(), batch.end());
        std::sort(single.begin(), single.end());
        const double b = batch[batch.size() / 2], one = single[single.size() / 2];
        std::printf("records of a page of %zu posts: post_to_dto_batch %.3f ms, %zu calls of post_to_dto %.3f ms\n",
                    listed.size(), b, listed.size(), one);
        // Here a higher ratio is better: 8 ms for the single calls against 2 ms for the batch
        // gives 4.00x and just meets the goal.
        verdict("speed-up of the batch", one / b, ">= 4", one >= 4 * b);

        // Grows the same store to 100,000, so it must follow the measurements meant for 10,000
        // posts. Numbering goes on from 10,000: the first new post is at 1,070,000, just after the
        // last old one at 1,069,993, so the page now comes from the added posts.
        s.fill(90'000, false, 10'000);
        large = feed_page(s);
        print_feed("100,000 public posts", large);
        verdict("vs the bare feed query", large.command / large.bare_query, "<= 8", large.command <= 8 * large.bare_query);
        verdict("vs the bare sum of its statements", large.command / large.bare_sum, "<= 1.5",
                large.command <= 1.5 * large.bare_sum);
        verdict("100,000-post page vs the 10,000-post page", large.command / small.command, "<= 1.2",
                large.command <= 1.2 * small.command);
    }
    {
        // A new store, so the encrypted case has the same 10,000 posts in number as the public
        // page it is divided by.
        Setup s;
        s.fill(10'000, true);
        mixed = feed_page(s);
        print_feed("10,000 posts, a fifth encrypted to the reader", mixed);
        std::printf("  %-58s %8.2fx   (no goal: decryption's share)\n", "vs the public 10,000-post page",
                    mixed.command / small.command);
    }
    return 0;
}
