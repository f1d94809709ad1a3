// Framing plus parsing of large replies through the in-memory pipe, against
// copying the same frame bytes through the same pipe unparsed: a 1,000-post
// pull reply and a 10 MiB blob reply (base64 both ways included). The "ratio"
// lines after the table are ours / bare (real time); the goal is 3 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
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

constexpr PipeOptions kWindow{.capacity = 1 << 20, .max_read_chunk = 64 << 10};  // a stream's flow window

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

template <class T>
asio::awaitable<void> send_record(SendStream& send, MessageType type, const T& record) {
    co_await write_typed_message(send, type, record);
    co_await send.finish();
}

template <class T>
asio::awaitable<void> receive_record(RecvStream& recv, std::size_t* count) {
    (void)co_await read_message_type(recv);
    const T record = co_await read_payload<T>(recv, kCap64MiB);
    *count = sizeof(record);
    benchmark::DoNotOptimize(record);
}

asio::awaitable<void> send_bytes(SendStream& send, const std::vector<std::uint8_t>& bytes) {
    co_await send.write_all(bytes);
    co_await send.finish();
}

asio::awaitable<void> receive_bytes(RecvStream& recv, std::vector<std::uint8_t>& into) {
    co_await recv.read_exact(into);
    benchmark::DoNotOptimize(into.data());
}

template <class T>
void run_ours(benchmark::State& state, MessageType type, const T& record, std::size_t frame_size) {
    for (auto _ : state) {
        asio::io_context io;
        auto pipe = make_pipe(io.get_executor(), kWindow);
        std::size_t seen = 0;
        asio::co_spawn(io, send_record(*pipe.send, type, record), asio::detached);
        asio::co_spawn(io, receive_record<T>(*pipe.recv, &seen), asio::detached);
        io.run();
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
}

void run_bare(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> into(frame.size());
    for (auto _ : state) {
        asio::io_context io;
        auto pipe = make_pipe(io.get_executor(), kWindow);
        asio::co_spawn(io, send_bytes(*pipe.send, frame), asio::detached);
        asio::co_spawn(io, receive_bytes(*pipe.recv, into), asio::detached);
        io.run();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_Bare_PullReply1000(benchmark::State& state) {
    static const auto frame = frame_of(MessageType::PullSyncResponse, encode_payload(pull_reply()));
    run_bare(state, frame);
}
void BM_Ours_PullReply1000(benchmark::State& state) {
    static const auto size = encode_payload(pull_reply()).size() + 5;
    run_ours(state, MessageType::PullSyncResponse, pull_reply(), size);
}

// The responder encodes the blob and frames the reply; the requester reads
// the frame under the blob-fetch cap and decodes the blob.
asio::awaitable<void> send_blob(SendStream& send, const std::vector<std::uint8_t>& blob) {
    co_await write_typed_message(send, MessageType::BlobResponse, blob_reply(encode_blob_data(blob)));
    co_await send.finish();
}

asio::awaitable<void> receive_blob(RecvStream& recv, std::size_t* size) {
    (void)co_await read_message_type(recv);
    const auto reply = co_await read_payload<BlobResponsePayload>(recv, kBlobFetchResponseCap);
    const auto bytes = decode_blob_data(reply.data_b64);
    *size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
}

void BM_Bare_BlobReply10MiB(benchmark::State& state) {
    static const auto frame = frame_of(MessageType::BlobResponse, encode_payload(blob_reply(encode_blob_data(blob_bytes()))));
    run_bare(state, frame);
}
void BM_Ours_BlobReply10MiB(benchmark::State& state) {
    static const auto size = encode_payload(blob_reply(encode_blob_data(blob_bytes()))).size() + 5;
    for (auto _ : state) {
        asio::io_context io;
        auto pipe = make_pipe(io.get_executor(), kWindow);
        std::size_t seen = 0;
        asio::co_spawn(io, send_blob(*pipe.send, blob_bytes()), asio::detached);
        asio::co_spawn(io, receive_blob(*pipe.recv, &seen), asio::detached);
        io.run();
        if (seen != blob_bytes().size()) state.SkipWithError("blob did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Bare_PullReply1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_PullReply1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_BlobReply10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_BlobReply10MiB)->Unit(benchmark::kMillisecond);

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
            const auto bare = times_.find("BM_Bare_" + name.substr(8));
            if (bare == times_.end() || bare->second <= 0) continue;
            std::printf("ratio %-16s ours/bare = %.3f\n", name.substr(8).c_str(), ours / bare->second);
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
