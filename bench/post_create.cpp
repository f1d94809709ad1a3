// Creating a post with 4 x 10 MiB attachments through the node's operation
// against the bare calls on the same bytes in the same run: for a post
// encrypted to two recipients, a content key, per attachment its encryption,
// hash and blob write, and the content's encryption; for a public post, the
// hash and blob write of each file. Prints the median of several runs of
// each, MiB/s and the ratios (goal: at most 1.1 for both).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

// 10u << 20 is 10,485,760 bytes, a multiple of 8. fresh_files depends on that, because it writes
// whole 8-byte words up to the end of the buffer.
constexpr std::size_t kFile = 10u << 20;
constexpr int kFiles = 4;
// An odd count gives each median a single middle sample.
constexpr int kRuns = 9;

// Four files that no earlier run stored.
std::vector<crypto::Bytes> fresh_files(std::mt19937_64& rng) {
    std::vector<crypto::Bytes> out(kFiles, crypto::Bytes(kFile));
    for (auto& f : out) {
        for (std::size_t i = 0; i < f.size(); i += 8) {
            // One draw fills 8 bytes, so a file takes 1,310,720 draws. The generator carries on
            // from call to call, which is what makes the next set of files differ.
            const auto x = rng();
            std::memcpy(f.data() + i, &x, 8);
        }
    }
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
    bench::RunPool pool(4);
    bench::ScratchDir dir;
    node::NodeOptions options;
    options.data_protection = crypto::DataProtection::in_folder(dir.path() / "protection");
    // Discovery and UPnP are off and the STUN entries name loopback, which keeps outside network
    // traffic out of the timings.
    options.network.discovery.reset();
    options.network.upnp.enabled = false;
    options.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    auto n = pool.run(node::Node::open_with_bind(pool.io.get_executor(), dir.path() / "node",
                                                 types::SocketAddr(asio::ip::make_address("127.0.0.2"), 0), false, std::move(options)));
    // A folder of its own keeps these blobs apart from the node's, while both stay under the same
    // scratch directory.
    auto bare_store = blob::BlobStore::open(dir.path() / "bare", runtime::system_clock());

    std::vector<types::NodeId> recipients;
    // The seeds differ only in their first byte (1 and 2), giving two distinct recipients that are
    // the same in every process. Only the public keys are kept, since nothing here decrypts.
    for (std::uint8_t i = 1; i <= 2; ++i) {
        crypto::Seed s{};
        s[0] = i;
        recipients.push_back(crypto::public_key_from_seed(s));
    }
    const std::string text = "four large files";
    std::mt19937_64 rng(7);
    std::vector<double> op_enc, bare_enc, op_pub, bare_pub;
    const auto op_encrypted = [&] {
        std::vector<node::NewAttachment> attachments;
        // Files are generated and moved into place before the clock starts, so neither their
        // generation nor a 40 MiB copy counts against the operation.
        for (auto& f : fresh_files(rng)) attachments.push_back({std::move(f), "application/octet-stream"});
        const auto t = Clock::now();
        pool.run(node::create_post_inner(*n, n->default_posting_id, n->default_posting_secret, text,
                                         {types::VisibilityIntent::Direct{recipients}}, std::move(attachments)));
        op_enc.push_back(seconds_since(t));
    };
    const auto bare_encrypted = [&] {
        const auto files = fresh_files(rng);
        const auto t = Clock::now();
        // One key serves all four files and the text, so its generation is timed once per post.
        crypto::Cek cek = crypto::random_cek();
        for (const auto& f : files) {
            const auto sealed = crypto::encrypt_bytes_with_cek(f, cek);
            // The id is the hash of the sealed bytes, since those are what the store receives.
            bare_store->store(blob::compute_blob_id(sealed), sealed);
        }
        // A copy, so that the wipe below leaves the node's own secret intact for later runs.
        crypto::Seed seed = n->default_posting_secret;
        const auto post = crypto::encrypt_post_with_cek(text, cek, seed, n->default_posting_id, recipients);
        // The sample is taken before the wipes, which therefore stay untimed.
        bare_enc.push_back(seconds_since(t));
        crypto::wipe(seed);
        crypto::wipe(cek);
        // main checks this for 3, one more than the two recipients passed in.
        return post.recipients.size();
    };
    const auto op_public = [&] {
        std::vector<node::NewAttachment> attachments;
        for (auto& f : fresh_files(rng)) attachments.push_back({std::move(f), "application/octet-stream"});
        const auto t = Clock::now();
        pool.run(node::create_post_inner(*n, n->default_posting_id, n->default_posting_secret, text,
                                         {types::VisibilityIntent::Public{}}, std::move(attachments)));
        op_pub.push_back(seconds_since(t));
    };
    const auto bare_public = [&] {
        const auto files = fresh_files(rng);
        const auto t = Clock::now();
        for (const auto& f : files) bare_store->store(blob::compute_blob_id(f), f);
        bare_pub.push_back(seconds_since(t));
    };
    // The order alternates from run to run, so that neither side always
    // follows the other's writes.
    for (int run = 0; run < kRuns; ++run) {
        // Runs 0, 2, 4, 6 and 8 start with the operation, the other four with the bare calls.
        if (run % 2 == 0) {
            op_encrypted();
            if (bare_encrypted() != 3) return 1;
            op_public();
            bare_public();
        } else {
            if (bare_encrypted() != 3) return 1;
            op_encrypted();
            bare_public();
            op_public();
        }
    }
    pool.run(n->close());

    // 10 MiB times 4 files gives 40, so a median of 0.2 s prints as 200 MiB/s.
    const double mib = static_cast<double>(kFile) * kFiles / (1 << 20);
    const auto line = [&](const char* name, const std::vector<double>& op, const std::vector<double>& bare) {
        // The ratio divides the two medians rather than pairing runs: 0.210 s over 0.200 s prints
        // 1.050. A missed goal shows only in the output; the exit status stays 0.
        const double o = bench::median(op), b = bench::median(bare);
        std::printf("%s: operation %.3f s (%.0f MiB/s), bare %.3f s (%.0f MiB/s), ratio %.3f (goal <= 1.1)\n", name, o,
                    mib / o, b, mib / b, o / b);
    };
    std::printf("post with %d x %zu MiB attachments, median of %d runs\n", kFiles, kFile >> 20, kRuns);
    line("encrypted to two", op_enc, bare_enc);
    line("public", op_pub, bare_pub);
    return 0;
}
