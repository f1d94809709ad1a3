// Our content cryptography against the bare library calls on the same bytes:
// signing and strict verification, sealing a 10 MiB attachment, hashing a
// 10 MiB blob, and the post id of a typical post. Each pair runs in the same
// process; the ratios printed at the end are ours / bare (real time). Writing
// the post's JSON is also timed alone: it is what the post id does beyond the
// bare hash of bytes already written.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"

namespace {

using namespace nimbrel;
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

const std::vector<std::uint8_t>& ten_mib() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> v(kTenMiB);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return v;
    }();
    return data;
}

const crypto::Seed kSeed = [] {
    crypto::Seed s;
    s.fill(0x42);
    return s;
}();

const std::vector<std::uint8_t> kMessage(32, 0x5a);  // a digest, as most records sign

// A typical post: a paragraph of text and two attachments.
types::Post typical_post() {
    types::Post p;
    p.author.fill(0x11);
    p.content = std::string(400, 'w') + " \"quoted\" and a line\nbreak";
    types::Attachment a;
    a.cid.fill(0x22);
    a.mime_type = "image/jpeg";
    a.size_bytes = 2'345'678;
    p.attachments = {a, a};
    p.timestamp_ms = 1'700'000'000'123;
    return p;
}

void BM_Bare_PostId(benchmark::State& state) {
    // The bare call hashes the post's JSON bytes, already written.
    const std::string json = json::write(typical_post());
    std::uint8_t out[32];
    for (auto _ : state) {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, json.data(), json.size());
        blake3_hasher_finalize(&h, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Ours_PostId(benchmark::State& state) {
    // Ours writes the JSON from the record and hashes it: what a receiver does.
    const types::Post post = typical_post();
    for (auto _ : state) {
        auto id = content::compute_post_id(post);
        benchmark::DoNotOptimize(id);
    }
}

// Writing the compact JSON alone, into a reused buffer: the share of the post
// id that the bare hash does not do.
void BM_Part_PostJsonWrite(benchmark::State& state) {
    const types::Post post = typical_post();
    std::string buffer;
    for (auto _ : state) {
        buffer.clear();
        json::write_to(buffer, post);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_Bare_SignVerify(benchmark::State& state) {
    std::uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, kSeed.data());
    for (auto _ : state) {
        crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
        benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk));
    }
}

void BM_Ours_SignVerify(benchmark::State& state) {
    // A signer holds its key expanded once, as the bare call's sk is.
    const crypto::SigningKey key(kSeed);
    const crypto::PublicKey pk = key.public_key();
    for (auto _ : state) {
        const auto sig = crypto::sign_bytes(key, kMessage);
        benchmark::DoNotOptimize(crypto::verify_strict(pk, kMessage, sig));
    }
}

void BM_Bare_Seal10MiB(benchmark::State& state) {
    const auto& data = ten_mib();
    const crypto::Cek key = crypto::random_cek();
    for (auto _ : state) {
        // The same result object our layer hands back: one buffer, nonce in front.
        std::vector<std::uint8_t> out(data.size() + 28);
        randombytes_buf(out.data(), 12);
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 12, nullptr, data.data(), data.size(), nullptr, 0,
                                                  nullptr, out.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

void BM_Ours_Seal10MiB(benchmark::State& state) {
    const auto& data = ten_mib();
    const crypto::Cek key = crypto::random_cek();
    for (auto _ : state) {
        auto out = crypto::encrypt_bytes_with_cek(data, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

void BM_Bare_Hash10MiB(benchmark::State& state) {
    const auto& data = ten_mib();
    std::uint8_t out[32];
    for (auto _ : state) {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, data.data(), data.size());
        blake3_hasher_finalize(&h, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

void BM_Ours_Hash10MiB(benchmark::State& state) {
    const auto& data = ten_mib();
    for (auto _ : state) {
        auto id = blob::compute_blob_id(data);
        benchmark::DoNotOptimize(id);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTenMiB));
}

}  // namespace

BENCHMARK(BM_Bare_PostId);
BENCHMARK(BM_Ours_PostId);
BENCHMARK(BM_Part_PostJsonWrite);
BENCHMARK(BM_Bare_SignVerify);
BENCHMARK(BM_Ours_SignVerify);
BENCHMARK(BM_Bare_Seal10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Seal10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Hash10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Hash10MiB)->Unit(benchmark::kMillisecond);

namespace {

// Prints each pair's ratio (ours / bare, real time) after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto& [name, ours] : times_) {
            if (name.rfind("BM_Ours_", 0) != 0) continue;
            if (name.ends_with("_stddev") || name.ends_with("_cv")) continue;
            const auto bare = times_.find("BM_Bare_" + name.substr(8));
            if (bare == times_.end() || bare->second <= 0) continue;
            std::printf("ratio %-16s ours/bare = %.3f\n", name.substr(8).c_str(), ours / bare->second);
        }
        const auto write = times_.find("BM_Part_PostJsonWrite");
        const auto ours = times_.find("BM_Ours_PostId");
        const auto bare = times_.find("BM_Bare_PostId");
        if (write != times_.end() && ours != times_.end() && bare != times_.end() && bare->second > 0) {
            std::printf("post id: (ours - writing the JSON) / bare = %.3f\n",
                        (ours->second - write->second) / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
