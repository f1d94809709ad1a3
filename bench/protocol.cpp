// Large replies through the in-memory pipe: a 1,000-post pull reply and a
// 10 MiB blob reply (base64 both ways included), each written as a frame and
// read back under its cap. References measured in the same run:
//   records: the same posts written and read as JSON in memory, no stream;
//   bare:    the same frame bytes copied through the same pipe into a fresh
//            buffer of the announced length, unparsed;
//   base64:  the blob's bytes encoded to base64 text and decoded back, the
//            one part of the blob reply no framing can avoid.
// The "ratio" lines after the table are real-time quotients, each printed
// with its goal and whether it is met: pull reply / records at most 1.3,
// pull reply / bare at most 25, blob reply / bare at most 10, blob reply /
// base64 at most 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/sync.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using namespace nimbrel::protocol;

const PipeOptions kWindow{.capacity = 1 << 20, .max_read_chunk = 64 << 10, .frame_budget = {}};  // a stream's flow window

types::Id32 id_of(std::uint32_t n) {
    types::Id32 id{};
    for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    id[31] = 0xAB;
    return id;
}

const PullSyncResponsePayload& pull_reply() {
    static const PullSyncResponsePayload reply = [] {
        PullSyncResponsePayload r;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            SyncPost sp;
            sp.id = id_of(i);
            sp.post.author = id_of(7);
            sp.post.content = "A post of ordinary length, with a line break\nand some text: " + std::string(160, 'x');
            sp.post.attachments.push_back({id_of(i + 5000), "image/jpeg", 123456});
            sp.post.timestamp_ms = 1750000000000ULL + i;
            sp.intent = types::VisibilityIntent{types::VisibilityIntent::Public{}};
            r.posts.push_back(std::move(sp));
        }
        return r;
    }();
    return reply;
}

const std::vector<std::uint8_t>& blob_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(10u << 20);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

// The reply as a responder builds it, less the manifest.
BlobResponsePayload blob_reply(std::string data_b64) {
    BlobResponsePayload r;
    r.cid = id_of(42);
    r.found = true;
    r.data_b64 = std::move(data_b64);
    r.cdn_registered = true;
    return r;
}

std::vector<std::uint8_t> frame_of(MessageType type, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> b(5 + body.size());
    b[0] = to_byte(type);
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), b.begin() + 5);
    return b;
}

const std::vector<std::uint8_t>& pull_frame() {
    static const auto frame = frame_of(MessageType::PullSyncResponse, encode_payload(pull_reply()));
    return frame;
}

const std::vector<std::uint8_t>& blob_frame() {
    static const auto frame =
        frame_of(MessageType::BlobResponse, encode_payload(blob_reply(encode_blob_data(blob_bytes()))));
    return frame;
}

// Runs a sender and a receiver over one fresh pipe to completion.
template <class Send, class Receive>
void over_pipe(Send send, Receive receive) {
    asio::io_context io;
    auto pipe = make_pipe(io.get_executor(), kWindow);
    asio::co_spawn(io, send(*pipe.send), asio::detached);
    asio::co_spawn(io, receive(*pipe.recv), asio::detached);
    io.run();
}

// ---- bare: the frame's bytes into a fresh buffer of the announced length, as
// a reader that trusted the length would hold them; nothing parsed.

asio::awaitable<void> send_bytes(SendStream& send, const std::vector<std::uint8_t>& bytes) {
    co_await send.write_all(bytes);
    co_await send.finish();
}

asio::awaitable<void> receive_bytes(RecvStream& recv, std::size_t* received) {
    std::uint8_t header[5];
    co_await recv.read_exact(header);
    const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                               (std::size_t{header[3]} << 8) | std::size_t{header[4]};
    std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[length]);  // fresh pages, like ours
    co_await recv.read_exact({body.get(), length});
    benchmark::DoNotOptimize(body.get());
    *received = 5 + length;
}

void run_bare(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    for (auto _ : state) {
        std::size_t received = 0;
        over_pipe([&](SendStream& s) { return send_bytes(s, frame); },
                  [&](RecvStream& r) { return receive_bytes(r, &received); });
        if (received != frame.size()) state.SkipWithError("frame did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_Bare_PullReply1000(benchmark::State& state) { run_bare(state, pull_frame()); }
void BM_Bare_BlobReply10MiB(benchmark::State& state) { run_bare(state, blob_frame()); }

// ---- base64: the blob's text made and read back, nothing else.

void BM_Base64_Blob10MiB(benchmark::State& state) {
    for (auto _ : state) {
        const std::string text = encode_blob_data(blob_bytes());
        const auto bytes = decode_blob_data(text);
        if (bytes.size() != blob_bytes().size()) state.SkipWithError("blob did not come back whole");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes().size()));
}

// ---- records: the payload's JSON written and read in memory.

void BM_Records_PullReply1000(benchmark::State& state) {
    for (auto _ : state) {
        const std::string body = encode_payload(pull_reply());
        const auto reply = decode_payload<PullSyncResponsePayload>(body);
        if (reply.posts.size() != 1000) state.SkipWithError("posts lost");
        benchmark::DoNotOptimize(reply.posts.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (pull_frame().size() - 5)));
}

// ---- ours: what a responder writes and a requester reads.

asio::awaitable<void> send_pull(SendStream& send) {
    co_await write_typed_message(send, MessageType::PullSyncResponse, pull_reply());
    co_await send.finish();
}

asio::awaitable<void> receive_pull(RecvStream& recv, std::size_t* posts) {
    if (co_await read_message_type(recv) != MessageType::PullSyncResponse) co_return;
    const auto reply = co_await read_payload<PullSyncResponsePayload>(recv, kCap64MiB);
    *posts = reply.posts.size();
    benchmark::DoNotOptimize(reply.posts.data());
}

void BM_Ours_PullReply1000(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t posts = 0;
        over_pipe([](SendStream& s) { return send_pull(s); }, [&](RecvStream& r) { return receive_pull(r, &posts); });
        if (posts != 1000) state.SkipWithError("posts lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pull_frame().size()));
}

// The responder encodes the blob and frames the reply; the requester reads
// the frame under the blob-fetch cap and decodes the blob.
asio::awaitable<void> send_blob(SendStream& send) {
    co_await write_typed_message(send, MessageType::BlobResponse, blob_reply(encode_blob_data(blob_bytes())));
    co_await send.finish();
}

asio::awaitable<void> receive_blob(RecvStream& recv, std::size_t* size) {
    if (co_await read_message_type(recv) != MessageType::BlobResponse) co_return;
    const auto reply = co_await read_payload<BlobResponsePayload>(recv, kBlobFetchResponseCap);
    const auto bytes = decode_blob_data(reply.data_b64);
    *size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
}

void BM_Ours_BlobReply10MiB(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t seen = 0;
        over_pipe([](SendStream& s) { return send_blob(s); }, [&](RecvStream& r) { return receive_blob(r, &seen); });
        if (seen != blob_bytes().size()) state.SkipWithError("blob did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_frame().size()));
}

// The bare copies run last: their one large buffer per run moves glibc's mmap
// and trim thresholds, after which the runs that follow return heap pages to
// the system and fault them in again on every iteration (several times the
// page faults, measured). The inputs are built in main, before any timing.
BENCHMARK(BM_Records_PullReply1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_PullReply1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_BlobReply10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64_Blob10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_PullReply1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_BlobReply10MiB)->Unit(benchmark::kMillisecond);

// Prints the three ratios (real time) after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // With repetitions the median of each benchmark is used, else its one run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times_[name] = r.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        ratio("pull reply / records write+read", "BM_Ours_PullReply1000", "BM_Records_PullReply1000", 1.3);
        ratio("pull reply / bare copy", "BM_Ours_PullReply1000", "BM_Bare_PullReply1000", 25);
        ratio("blob reply / bare copy", "BM_Ours_BlobReply10MiB", "BM_Bare_BlobReply10MiB", 10);
        ratio("blob reply / base64 enc+dec", "BM_Ours_BlobReply10MiB", "BM_Base64_Blob10MiB", 3);
    }

private:
    void ratio(const char* what, const std::string& ours, const std::string& reference, double goal) const {
        const auto o = times_.find(ours);
        const auto r = times_.find(reference);
        if (o == times_.end() || r == times_.end() || r->second <= 0) return;
        const double q = o->second / r->second;
        std::printf("ratio %-32s = %7.3f (goal <= %g) %s\n", what, q, goal, q <= goal ? "met" : "NOT met");
    }
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)pull_frame();
    (void)blob_frame();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
