// The backup archive against the zip tools on the same files, in the same run:
//
//   export  1,000 posts and 2 GiB of blobs (half random bytes, half text)
//           exported in full, against `zip` packing the same members (the
//           export's own JSON members and hard links to the blob files).
//           Goals: throughput at least 0.9x the tool's, size at most 1.05x.
//   import  each of the four imports of a 1 GiB archive (1,000 posts; blobs
//           half random, half text by archive bytes) into a fresh identity,
//           against `unzip -qq` extracting the archive to the same file
//           system. Goals: peak resident memory added at most 0.1x the
//           archive's size, time at most 2x the tool's.
//
// bench_archive [--case export|import|all] [--runs N] [--posts N]
//               [--export-mib M] [--import-mib M]
// Scratch data lives in one temporary folder, removed at the end; each run's
// outputs are removed as soon as they are measured. Figures are medians over
// the runs; the machine's load is printed beside them.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/export/export_data.hpp"
#include "nimbrel/export/zip_writer.hpp"
#include "nimbrel/import/merge.hpp"
#include "nimbrel/import/personas.hpp"
#include "nimbrel/import/public_posts.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/hex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

constexpr double kMiB = 1024.0 * 1024.0;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void print_uptime() {
    std::fflush(stdout);
    if (std::system("uptime") != 0) bench::print_load();
}

// Runs a shell command line; fails when it does not exit 0.
void shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::uint64_t tree_bytes(const fs::path& dir) {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// This process's resident memory (VmRSS) and its peak (VmHWM), in bytes.
std::uint64_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size())) * 1024;
    throw std::runtime_error(std::string("no ") + key + " in /proc/self/status");
}
// Returns freed heap to the system first, so that memory an earlier run
// freed and the allocator kept is counted again when it is used.
void reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// An identity's folder: identity.key, nimbrel.db, blobs/.
struct Identity {
    explicit Identity(fs::path folder) : dir(std::move(folder)) {
        crypto::random_fill(seed);
        node_id = crypto::public_key_from_seed(seed);
        fs::create_directories(dir);
        std::ofstream(dir / "identity.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), seed.size());
        storage::OpenOptions o;
        o.data_protection = crypto::DataProtection::in_folder(dir / "config");
        db = storage::StoragePool::open(dir / "nimbrel.db", o);
        blobs = blob::BlobStore::open(dir, runtime::system_clock());
    }

    void add_post(const types::Post& p) {
        const types::PostId id = content::compute_post_id(p);
        run([](std::shared_ptr<storage::StoragePool> pool, types::PostId id,
               types::Post p) -> boost::asio::awaitable<int> {
            auto getting = pool->get();
            auto g = co_await std::move(getting);
            g->store_post_with_visibility(id, p, types::PostVisibility{});
            co_return 0;
        }(db, id, p));
    }

    fs::path dir;
    crypto::Seed seed{};
    types::NodeId node_id{};
    std::shared_ptr<storage::StoragePool> db;
    std::shared_ptr<blob::BlobStore> blobs;
    runtime::BlockingPool pool{1};
};

// Bytes for the blobs: uniform random, or text of words from a fixed
// vocabulary (it deflates to roughly a third).
class Filler {
public:
    Filler() : gen_(7) {
        std::uniform_int_distribution<int> len(2, 9), letter('a', 'z');
        for (int i = 0; i < 4096; ++i) {
            std::string w;
            for (int n = len(gen_); n > 0; --n) w.push_back(static_cast<char>(letter(gen_)));
            words_.push_back(w);
        }
    }
    crypto::Bytes random(std::size_t n) {
        crypto::Bytes out(n);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t v = gen_();
            std::memcpy(out.data() + i, &v, 8);
        }
        for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen_());
        return out;
    }
    crypto::Bytes text(std::size_t n) {
        crypto::Bytes out;
        out.reserve(n + 16);
        std::size_t col = 0;
        while (out.size() < n) {
            const std::string& w = words_[gen_() & 4095];
            out.insert(out.end(), w.begin(), w.end());
            col += w.size() + 1;
            out.push_back(col > 72 ? '\n' : ' ');
            if (col > 72) col = 0;
        }
        out.resize(n);
        return out;
    }

private:
    std::mt19937_64 gen_;
    std::vector<std::string> words_;
};

// Fills `id` with `posts` posts, each with one blob: the first half random
// bytes of random_total in all, the second half text of text_total.
void fill_identity(Identity& id, std::size_t posts, std::uint64_t random_total, std::uint64_t text_total) {
    Filler fill;
    const std::size_t half = posts / 2;
    for (std::size_t i = 0; i < posts; ++i) {
        const bool rnd = i < half;
        const std::uint64_t total = rnd ? random_total : text_total;
        const std::size_t count = rnd ? half : posts - half;
        const std::size_t size = static_cast<std::size_t>(total / count);
        const crypto::Bytes bytes = rnd ? fill.random(size) : fill.text(size);
        const types::BlobId cid = crypto::blake3_hash(bytes);
        id.blobs->store(cid, bytes);
        types::Post p{id.node_id, "post " + std::to_string(i) + " with its attachment",
                      {types::Attachment{cid, rnd ? "image/jpeg" : "text/plain", bytes.size()}},
                      1'700'000'000'000ull + i};
        id.add_post(p);
    }
}

std::uint64_t files_bytes(const std::vector<fs::path>& files) {
    std::uint64_t n = 0;
    for (const auto& f : files) n += fs::file_size(f);
    return n;
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

void case_export(const fs::path& root, int runs, std::size_t posts, std::uint64_t blob_bytes) {
    std::printf("== export: %zu posts, %.0f MiB of blobs (half random, half text) against zip\n", posts,
                blob_bytes / kMiB);
    const fs::path src_dir = root / "export-source";
    {
        Identity src(src_dir);
        const double t0 = now_s();
        fill_identity(src, posts, blob_bytes / 2, blob_bytes - blob_bytes / 2);
        std::printf("  source filled in %.1f s\n", now_s() - t0);

        // The tool's input: the export's own small members, and hard links
        // to the blob files under the members' names.
        const fs::path ref_in = root / "zip-input";
        const fs::path ours_out = root / "ours";
        const fs::path zip_out = root / "ref.zip";
        const auto first = run(exports::export_data({src.db, src.blobs, src.dir, src.node_id},
                                                    exports::ExportScope::Everything, ours_out, src.pool));
        shell("unzip -qq " + quoted(first.files[0]) + " -x 'nimbrel-export/blobs/*' -d " + quoted(ref_in));
        fs::remove_all(ours_out);
        fs::create_directories(ref_in / "nimbrel-export" / "blobs");
        for (const auto& sub : fs::directory_iterator(src.blobs->base_dir())) {
            if (!sub.is_directory()) continue;
            for (const auto& f : fs::directory_iterator(sub.path()))
                if (f.is_regular_file() && !f.path().filename().string().starts_with("."))
                    fs::create_hard_link(f.path(), ref_in / "nimbrel-export" / "blobs" / f.path().filename());
        }
        const std::uint64_t input = tree_bytes(ref_in);
        std::printf("  members: %.1f MB uncompressed\n", input / 1e6);

        std::vector<double> our_s, zip_s, our_mb, zip_mb;
        for (int r = 0; r < runs; ++r) {
            auto ours = [&] {
                const double t0 = now_s();
                const auto res = run(exports::export_data({src.db, src.blobs, src.dir, src.node_id},
                                                          exports::ExportScope::Everything, ours_out, src.pool));
                our_s.push_back(now_s() - t0);
                our_mb.push_back(files_bytes(res.files) / 1e6);
                fs::remove_all(ours_out);
            };
            auto tool = [&] {
                const double t0 = now_s();
                shell("cd " + quoted(ref_in) + " && zip -q -X -D -r " + quoted(zip_out) + " nimbrel-export");
                zip_s.push_back(now_s() - t0);
                zip_mb.push_back(fs::file_size(zip_out) / 1e6);
                fs::remove(zip_out);
            };
            // The order alternates, so that neither always runs on a warmer cache.
            if (r % 2 == 0) {
                ours();
                tool();
            } else {
                tool();
                ours();
            }
            std::printf("  run %d: export %.2f s %.1f MB, zip %.2f s %.1f MB\n", r + 1, our_s.back(),
                        our_mb.back(), zip_s.back(), zip_mb.back());
        }
        fs::remove_all(ref_in);
        const double os = bench::median(our_s), zs = bench::median(zip_s);
        const double om = bench::median(our_mb), zm = bench::median(zip_mb);
        const double speed = zs / os, size = om / zm;
        std::printf("export median %.2f s, %.1f MB/s, %.1f MB; zip median %.2f s, %.1f MB/s, %.1f MB\n", os,
                    input / 1e6 / os, om, zs, input / 1e6 / zs, zm);
        std::printf("export throughput/zip %.2fx (goal >= 0.9x: %s); size/zip %.3fx (goal <= 1.05x: %s)\n", speed,
                    verdict(speed >= 0.9), size, verdict(size <= 1.05));
        print_uptime();
    }
    fs::remove_all(src_dir);
}

// How much the text of Filler shrinks when deflated as a member.
double text_ratio(const fs::path& root) {
    Filler fill;
    const crypto::Bytes sample = fill.text(8u << 20);
    const fs::path part = root / "sample.zip";
    {
        exports::PartWriter w(part);
        w.add("sample", std::span<const std::uint8_t>(sample));
        w.finish();
    }
    const double ratio = static_cast<double>(sample.size()) / fs::file_size(part);
    fs::remove(part);
    return ratio;
}

struct Sample {
    double seconds = 0;
    double added_mb = 0;
};

void case_import(const fs::path& root, int runs, std::size_t posts, std::uint64_t archive_bytes) {
    std::printf("== import: a %.0f MiB archive of %zu posts into a fresh identity, against unzip -qq\n",
                archive_bytes / kMiB, posts);
    const fs::path src_dir = root / "import-source";
    fs::create_directories(root);
    const double ratio = text_ratio(root);
    Identity src(src_dir);
    {
        const double t0 = now_s();
        fill_identity(src, posts, archive_bytes / 2,
                      static_cast<std::uint64_t>((archive_bytes - archive_bytes / 2) * ratio));
        std::printf("  source filled in %.1f s (text deflates %.2fx)\n", now_s() - t0, ratio);
    }
    const auto exported = run(exports::export_data({src.db, src.blobs, src.dir, src.node_id},
                                                   exports::ExportScope::Everything, root / "archive", src.pool));
    if (exported.files.size() != 1) throw std::runtime_error("the archive took more than one part");
    const fs::path archive = exported.files[0];
    // The archive alone is needed from here on.
    const std::string key_hex = util::hex_encode(src.seed);
    const double archive_mb = fs::file_size(archive) / 1e6;
    std::printf("  archive %.1f MB\n", archive_mb);

    using Import = std::function<void(Identity&)>;
    const std::vector<std::pair<std::string, Import>> imports = {
        {"as new identity", [&](Identity& t) { imports::import_as_identity(archive, t.dir); }},
        {"public posts",
         [&](Identity& t) { run(imports::import_public_posts(archive, t.db, t.blobs, t.node_id, t.pool)); }},
        {"as personas",
         [&](Identity& t) { run(imports::import_as_personas(archive, t.db, t.blobs, t.node_id, t.pool)); }},
        {"merge with key",
         [&](Identity& t) { run(imports::merge_with_key(archive, key_hex, t.node_id, t.db, t.blobs, t.pool)); }},
    };
    std::map<std::string, std::vector<Sample>> got;
    std::vector<double> unzip_s;
    const fs::path target = root / "target";
    const fs::path unzipped = root / "unzipped";
    for (int r = 0; r < runs; ++r) {
        auto tool = [&] {
            const double t0 = now_s();
            shell("unzip -qq " + quoted(archive) + " -d " + quoted(unzipped));
            unzip_s.push_back(now_s() - t0);
            fs::remove_all(unzipped);
        };
        if (r % 2 == 1) tool();
        for (const auto& [name, fn] : imports) {
            Sample s;
            {
                Identity t(target);
                reset_peak();
                const std::uint64_t base = status_kb("VmRSS");
                const double t0 = now_s();
                fn(t);
                s.seconds = now_s() - t0;
                const std::uint64_t peak = status_kb("VmHWM");
                s.added_mb = peak > base ? (peak - base) / 1e6 : 0;
            }
            fs::remove_all(target);
            got[name].push_back(s);
            std::printf("  run %d: %-16s %6.2f s, +%.1f MB resident\n", r + 1, name.c_str(), s.seconds,
                        s.added_mb);
        }
        if (r % 2 == 0) tool();
        std::printf("  run %d: unzip -qq         %6.2f s\n", r + 1, unzip_s.back());
    }
    const double us = bench::median(unzip_s);
    std::printf("unzip -qq median %.2f s, %.1f MB/s of archive\n", us, archive_mb / us);
    for (const auto& [name, fn] : imports) {
        std::vector<double> secs, mbs;
        for (const auto& s : got[name]) {
            secs.push_back(s.seconds);
            mbs.push_back(s.added_mb);
        }
        const double t = bench::median(secs), m = bench::median(mbs);
        std::printf("import %-16s median %.2f s, %.1f MB/s of archive; time/unzip %.2fx (goal <= 2x: %s); "
                    "memory added %.1f MB = %.3fx archive (goal <= 0.1x: %s)\n",
                    name.c_str(), t, archive_mb / t, t / us, verdict(t <= 2 * us), m, m / archive_mb,
                    verdict(m <= 0.1 * archive_mb));
    }
    print_uptime();
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "all";
    int runs = 3;
    std::size_t posts = 1000;
    std::uint64_t export_mib = 2048, import_mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--case") which = v;
        else if (k == "--runs") runs = std::stoi(v);
        else if (k == "--posts") posts = std::stoull(v);
        else if (k == "--export-mib") export_mib = std::stoull(v);
        else if (k == "--import-mib") import_mib = std::stoull(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    try {
        bench::ScratchDir scratch;
        if (which == "export" || which == "all") case_export(scratch.path(), runs, posts, export_mib << 20);
        if (which == "import" || which == "all") case_import(scratch.path() / "import", runs, posts, import_mib << 20);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_archive: %s\n", e.what());
        return 1;
    }
    return 0;
}
