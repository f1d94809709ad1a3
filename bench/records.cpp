// Writing and reading a post with four attachments and a 1,000-entry author
// manifest, against nlohmann-json's dump() and parse() of the same data in the
// same run. Prints the ratios at the end (goal: writer >= 2x dump, reader >= 1x parse).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/types/post.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;

// Byte i is (seed * 31 + i * 7) modulo 256: seed 1 gives 31, 38, 45 and so on, and seed 10 starts
// at 310 - 256 = 54. As 31 is odd, different seeds give different ids.
Id32 id_of(std::uint8_t seed) {
    Id32 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return id;
}

Post sample_post() {
    Post p;
    p.author = id_of(1);
    // The quotes and the tab make the writer escape, and the UTF-8 sequences take it beyond ASCII.
    // A hex escape runs on over any hex digits after it, so keep a space or a full stop behind
    // each one when editing.
    p.content = "A walk by the river this morning, with \"quotes\", a tab\tand caf\xc3\xa9 \xf0\x9f\x8c\x8a. "
                "Long enough to look like a real post of a few sentences written by a person.";
    for (std::uint8_t i = 0; i < 4; ++i) p.attachments.push_back({id_of(10 + i), "image/jpeg", 123456u + i});
    p.timestamp_ms = 1700000000123;
    return p;
}

AuthorManifest sample_manifest() {
    AuthorManifest m;
    m.post_id = id_of(2);
    m.author = id_of(3);
    m.author_addresses = {"192.0.2.10:4433", "[2001:db8::10]:4433"};
    m.created_at = 1700000000000;
    m.updated_at = 1700000001000;
    // 500 entries on each side make the 1,000. The seed wraps at 256, so ids repeat (entry 256 has
    // the id of entry 0); only the size and shape of the data matter here. Times run backwards
    // from created_at in one list and forwards in the other.
    for (int i = 0; i < 500; ++i) {
        m.previous_posts.push_back({id_of(static_cast<std::uint8_t>(i)), 1700000000000u - static_cast<unsigned>(i), i % 2 == 0});
        m.following_posts.push_back({id_of(static_cast<std::uint8_t>(i + 7)), 1700000000000u + static_cast<unsigned>(i), i % 3 == 0});
    }
    // Filler of the right bulk; nothing in these benchmarks verifies it.
    m.signature.assign(64, 0xab);
    return m;
}

// Writes the id as an array of 32 numbers, one for each byte.
nlohmann::json id_value(const Id32& id) {
    auto a = nlohmann::json::array();
    for (auto b : id) a.push_back(b);
    return a;
}

// The same data as a JSON value (nlohmann sorts keys; the byte count is alike).
nlohmann::json post_value(const Post& p) {
    nlohmann::json j;
    j["author"] = id_value(p.author);
    j["content"] = p.content;
    // Created as an array explicitly, because a default JSON value is null and an empty list would
    // then be dumped as null.
    auto atts = nlohmann::json::array();
    // Each inner pair begins with a string, which makes nlohmann build an object from the braces
    // and not a nested array.
    for (const auto& a : p.attachments)
        atts.push_back({{"cid", id_value(a.cid)}, {"mime_type", a.mime_type}, {"size_bytes", a.size_bytes}});
    j["attachments"] = atts;
    j["timestamp_ms"] = p.timestamp_ms;
    return j;
}

nlohmann::json manifest_value(const AuthorManifest& m) {
    auto entries = [](const std::vector<ManifestEntry>& list) {
        auto a = nlohmann::json::array();
        for (const auto& e : list)
            a.push_back({{"post_id", id_value(e.post_id)}, {"timestamp_ms", e.timestamp_ms}, {"has_attachments", e.has_attachments}});
        return a;
    };
    nlohmann::json j;
    j["post_id"] = id_value(m.post_id);
    j["author"] = id_value(m.author);
    j["author_addresses"] = m.author_addresses;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    j["previous_posts"] = entries(m.previous_posts);
    j["following_posts"] = entries(m.following_posts);
    j["signature"] = m.signature;
    return j;
}

void BM_PostWrite(benchmark::State& state) {
    Post p = sample_post();
    for (auto _ : state) benchmark::DoNotOptimize(json::write(p));
}
// The JSON value is built before the loop, so only the serialising is timed, without the
// conversion from Post.
void BM_PostDump(benchmark::State& state) {
    nlohmann::json j = post_value(sample_post());
    for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
// Reads the very text that BM_PostParse parses, but into a typed Post, where parse() builds a
// generic tree.
void BM_PostRead(benchmark::State& state) {
    std::string text = json::write(sample_post());
    for (auto _ : state) benchmark::DoNotOptimize(json::read<Post>(text));
}
void BM_PostParse(benchmark::State& state) {
    std::string text = json::write(sample_post());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
void BM_ManifestWrite(benchmark::State& state) {
    AuthorManifest m = sample_manifest();
    for (auto _ : state) benchmark::DoNotOptimize(json::write(m));
}
void BM_ManifestDump(benchmark::State& state) {
    nlohmann::json j = manifest_value(sample_manifest());
    for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
void BM_ManifestRead(benchmark::State& state) {
    std::string text = json::write(sample_manifest());
    for (auto _ : state) benchmark::DoNotOptimize(json::read<AuthorManifest>(text));
}
void BM_ManifestParse(benchmark::State& state) {
    std::string text = json::write(sample_manifest());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

// The ratios are looked up by these names. An option that adds a suffix to the name, such as Arg
// or MinTime, would make the lookup miss and its line vanish from the output.
BENCHMARK(BM_PostWrite);
BENCHMARK(BM_PostDump);
BENCHMARK(BM_PostRead);
BENCHMARK(BM_PostParse);
BENCHMARK(BM_ManifestWrite);
BENCHMARK(BM_ManifestDump);
BENCHMARK(BM_ManifestRead);
BENCHMARK(BM_ManifestParse);

// Prints the usual console table and remembers each time along the way, so that pairs can be
// compared once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The time is per iteration in the benchmark's own unit, so both halves of a pair must use
        // the same unit. With repetitions under one name, the last one wins.
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        auto ratio = [&](const char* ours, const char* theirs, const char* what, double goal) {
            auto a = times_.find(ours);
            auto b = times_.find(theirs);
            // A pair with a half left out, for instance by a filter, is skipped silently; the last
            // test prevents a division by zero.
            if (a == times_.end() || b == times_.end() || a->second <= 0) return;
            // Their time over ours, so higher is better: 900 ns against our 300 ns gives 3.00x,
            // which meets a goal of 2.
            double r = b->second / a->second;
            std::printf("%-34s %6.2fx (goal %.0fx) %s\n", what, r, goal, r >= goal ? "met" : "NOT MET");
        };
        ratio("BM_PostWrite", "BM_PostDump", "post: write vs dump()", 2);
        ratio("BM_PostRead", "BM_PostParse", "post: read vs parse()", 1);
        ratio("BM_ManifestWrite", "BM_ManifestDump", "manifest: write vs dump()", 2);
        ratio("BM_ManifestRead", "BM_ManifestParse", "manifest: read vs parse()", 1);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN because the reporter must outlive the run to print its
// ratios. A missed goal is only printed; the exit status stays 0.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is an unknown argument and
    // ends the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
