// Feed pages over 100,000 stored posts: the first page of 20 and the next page
// by cursor through Storage, against the same statement through the bare SQLite
// C API (the ratio is the figure to watch), and storing 10,000 pulled posts in
// one transaction. The query plans are printed first, to show the index in use.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/storage.hpp"

namespace fs = std::filesystem;
using nimbrel::storage::FeedCursor;
using nimbrel::storage::OpenOptions;
using nimbrel::storage::Storage;

namespace {

// With 200 authors this gives 500 posts per author. Half the authors are followed, so 50,000 posts
// pass the join.
constexpr int kPosts = 100'000;
constexpr int kAuthors = 200;
constexpr int kPage = 20;

// The statements our layer runs for a first and a following feed page.
constexpr const char* kNotSpecial =
    "(p.visibility_intent IS NULL OR (p.visibility_intent != '\"Control\"' AND p.visibility_intent != "
    "'\"Profile\"' AND p.visibility_intent != '\"Announcement\"' AND p.visibility_intent != "
    "'\"GroupKeyDistribute\"'))";
// The limit is ?2 in both statements, so slot 1 exists here although the text does not use it. In
// the shared filter the stored intents are compared with their double quotes included, and the IS
// NULL branch is needed because NULL != 'x' is not true in SQL and would drop such rows.
const std::string kFirstPageSql =
    std::string("SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility "
                "FROM posts p INNER JOIN follows f ON p.author = f.node_id WHERE ") +
    kNotSpecial + " ORDER BY p.timestamp_ms DESC, p.id DESC LIMIT ?2";
// Picks the rows strictly after the cursor in (timestamp, id) descending order. With a cursor at
// time 1000 and id 7, (1000, 5) and (999, 9) pass while (1000, 9) and (1001, 1) do not. The `<=
// ?1` follows from the bracket, but it states a plain range that an index on the timestamp can
// use.
const std::string kNextPageSql =
    std::string("SELECT p.id, p.author, p.content, p.attachments, p.timestamp_ms, p.visibility "
                "FROM posts p INNER JOIN follows f ON p.author = f.node_id "
                "WHERE p.timestamp_ms <= ?1 AND (p.timestamp_ms < ?1 OR p.id < ?3) AND ") +
    kNotSpecial + " ORDER BY p.timestamp_ms DESC, p.id DESC LIMIT ?2";

// Byte 0 keeps the id spaces apart (1 authors, 2 stored posts, 3 pulled posts), and bytes 1 to 4
// hold n, low byte first, which makes ids of one kind unique. id_of(2, 300) starts 2, 44, 1, 0, 0.
// The rest is filler computed from n.
nimbrel::types::Id32 id_of(int kind, int n) {
    nimbrel::types::Id32 id{};
    id[0] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 4; ++i) id[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (std::size_t i = 5; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n * 131 + i);
    return id;
}

// The same n gives the same post each time. The author uses kind 1, which has to match the ids put
// into the follows table.
nimbrel::types::Post make_post(int n) {
    nimbrel::types::Post p;
    p.author = id_of(1, n % kAuthors);
    p.content = "post number " + std::to_string(n) + " with a few words of text in it";
    // Several posts share each timestamp, as pulls from many authors do.
    p.timestamp_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(n / 3);
    return p;
}

// The database both layers read, plus one cursor. The constructor's order counts: fill,
// checkpoint, take the cursor from the first page, then open the bare connection on the finished
// file.
struct Fixture {
    fs::path dir;
    OpenOptions options;
    std::unique_ptr<Storage> storage;
    sqlite3* bare = nullptr;
    FeedCursor second_page{};

    Fixture() {
        dir = fs::temp_directory_path() / ("nimbrel-bench-feed-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        options.data_protection = nimbrel::crypto::DataProtection::in_folder(dir / "config");
        storage = Storage::open(dir / "nimbrel.db", options);
        // One transaction around the 100,100 writes, so they share a single commit and setup stays
        // short.
        storage->transaction([&] {
            // The step of 2 follows authors 0, 2, ... 198, so the join has to reject every second
            // post.
            for (int a = 0; a < kAuthors; a += 2) {
                storage->db().prepare("INSERT INTO follows (node_id) VALUES (?1)").bind(1, id_of(1, a)).exec();
            }
            for (int n = 0; n < kPosts; ++n) storage->store_post(id_of(2, n), make_post(n));
        });
        // Moves the write-ahead log into the database file and empties it, so reads through either
        // connection do not have to search a large log.
        storage->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // back() needs a page that is not empty, which the followed posts stored above provide.
        // The cursor then stands at the 20th post.
        second_page = FeedCursor::after(storage->get_feed_page(std::nullopt, kPage).back());
        // NOMUTEX turns off the connection's own locking, so it must not be used by two threads at
        // once.
        sqlite3_open_v2((dir / "nimbrel.db").c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    // Both connections are closed before the folder with their files is deleted.
    ~Fixture() {
        sqlite3_close_v2(bare);
        storage.reset();
        fs::remove_all(dir);
    }
};

// Built at the first call and shared by the benchmarks, so the posts are stored once per process.
// It is destroyed at program exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The parameters stay unbound, which is enough for a plan because the query itself is not run.
// Column 3 of each plan row holds its readable text.
void print_plan(sqlite3* db, const std::string& sql, const char* title) {
    std::printf("EXPLAIN QUERY PLAN (%s):\n", title);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
}

void BM_FeedFirstPage(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto page = f.storage->get_feed_page(std::nullopt, kPage);
        benchmark::DoNotOptimize(page.data());
    }
}

// The cursor is the same in each iteration, so this reads page two again and again and does not
// walk deeper into the feed.
void BM_FeedNextPageByCursor(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto page = f.storage->get_feed_page(f.second_page, kPage);
        benchmark::DoNotOptimize(page.data());
    }
}

// The bare reference: one prepared statement, reset and rebound per page, the
// six columns copied out of each row.
struct BareRow {
    std::vector<std::uint8_t> id, author;
    std::string content, attachments, visibility;
    std::int64_t timestamp = 0;
};

// Expects the parameters to be bound already. The values are copied because SQLite's column
// pointers are valid only until the next step or reset.
void bare_page(sqlite3_stmt* st, std::vector<BareRow>& rows) {
    rows.clear();
    while (sqlite3_step(st) == SQLITE_ROW) {
        BareRow r;
        auto blob = [&](int c) {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
            return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st, c));
        };
        auto text = [&](int c) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        };
        r.id = blob(0);
        r.author = blob(1);
        r.content = text(2);
        r.attachments = text(3);
        r.timestamp = sqlite3_column_int64(st, 4);
        r.visibility = text(5);
        rows.push_back(std::move(r));
    }
    // A statement must be reset before it can be bound again. Resetting keeps the bindings and
    // ends the read.
    sqlite3_reset(st);
}

// The statement is prepared once, outside the timed loop, so the figure covers binding, stepping
// and copying.
void BM_BareFirstPage(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(f.bare, kFirstPageSql.c_str(), -1, &st, nullptr);
    std::vector<BareRow> rows;
    for (auto _ : state) {
        // The first-page text has no ?1, so this value does not affect the rows.
        sqlite3_bind_int64(st, 1, INT64_MAX);
        sqlite3_bind_int64(st, 2, kPage);
        bare_page(st, rows);
        benchmark::DoNotOptimize(rows.data());
    }
    // Looks at the last page read. A short one would mean the bare query did less work than it is
    // compared for, and the ratio would mislead.
    if (rows.size() != kPage) state.SkipWithError("bare first page is short");
    sqlite3_finalize(st);
}

void BM_BareNextPageByCursor(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(f.bare, kNextPageSql.c_str(), -1, &st, nullptr);
    std::vector<BareRow> rows;
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(f.second_page.timestamp_ms));
        sqlite3_bind_int64(st, 2, kPage);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must outlive
        // the stepping. The cursor lives in the static fixture and does.
        sqlite3_bind_blob(st, 3, f.second_page.post_id.data(), 32, SQLITE_STATIC);
        bare_page(st, rows);
        benchmark::DoNotOptimize(rows.data());
    }
    if (rows.size() != kPage) state.SkipWithError("bare next page is short");
    sqlite3_finalize(st);
}

// Each iteration writes to a new database file, so the same 10,000 ids can be used again without
// meeting rows from an earlier round.
void BM_StoreTenThousandPulledPostsInOneTransaction(benchmark::State& state) {
    auto& f = fixture();
    int round = 0;
    for (auto _ : state) {
        // Opening the new database is kept off the clock; what is timed is the transaction with
        // its commit.
        state.PauseTiming();
        auto path = f.dir / ("pull-" + std::to_string(round++) + ".db");
        auto target = Storage::open(path, f.options);
        state.ResumeTiming();
        target->transaction([&] {
            for (int n = 0; n < 10'000; ++n) {
                nimbrel::types::PostVisibility vis;
                target->store_post_with_visibility(id_of(3, n), make_post(n), vis);
            }
        });
        state.PauseTiming();
        // The storage is closed before its files go. The -wal and -shm companions may already be
        // gone by then, and fs::remove does not treat a missing file as an error.
        target.reset();
        fs::remove(path);
        fs::remove(path.string() + "-wal");
        fs::remove(path.string() + "-shm");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}

}  // namespace

BENCHMARK(BM_FeedFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedNextPageByCursor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNextPageByCursor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreTenThousandPulledPostsInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints the run as usual, then the ratios of our layer to the bare statement.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Times are kept by benchmark name, and a later run of the same name replaces the earlier one.
    // Both sides of a ratio must be registered with the same unit, as the times are stored in that
    // unit.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A pair is skipped when a filter left out either side. Testing count() first keeps
        // times_[...] from inserting empty entries, and the last test avoids dividing by zero. The
        // names must match exactly; a fixed iteration count, for example, would add a suffix and
        // the pair would be missed.
        auto ratio = [&](const char* ours, const char* bare) {
            if (times_.count(ours) && times_.count(bare) && times_[bare] > 0) {
                std::printf("ratio %s / %s = %.2f (goal: at most 1.3)\n", ours, bare, times_[ours] / times_[bare]);
            }
        };
        ratio("BM_FeedFirstPage", "BM_BareFirstPage");
        ratio("BM_FeedNextPageByCursor", "BM_BareNextPageByCursor");
    }

private:
    std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the data before the first benchmark starts; otherwise the first one to run would
    // trigger it.
    auto& f = fixture();
    std::printf("%d posts by %d authors, %d followed; page of %d\n", kPosts, kAuthors, kAuthors / 2, kPage);
    print_plan(f.bare, kFirstPageSql, "first page");
    print_plan(f.bare, kNextPageSql, "next page by cursor");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
