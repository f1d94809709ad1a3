// A 10 MiB blob fetched from a peer over our QUIC (request, the 15 MiB
// capped reply, strict base64 decoding, the BLAKE3 check against the id)
// against the same reply bytes copied over TLS 1.3 on loopback TCP, in one
// run. Each figure is the median of several fetches; `vs_tls` is the TLS
// copy's time over the fetch's (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstring>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "tls_loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;

// 10,485,760 bytes, a multiple of 8 as the fill in reply() needs. In base64 that is 13,981,016
// characters, which stays under the 15 MiB reply cap.
constexpr std::size_t kBlob = 10u << 20;
constexpr int kRuns = 7;

// Medians in seconds, left here by the benchmarks for BM_Ratio. Zero means the benchmark has not
// run.
double g_quic_s = 0, g_tls_s = 0, g_frame_s = 0, g_decode_s = 0;

// The blob's id and the complete reply frame, five header bytes included.
struct Reply {
    crypto::Key32 cid{};
    std::vector<std::uint8_t> frame;
};

// Built once, on first use. The static's initialisation is thread-safe, which matters because
// serve() and the client run on several pool threads. In the fetch benchmark the first use falls
// at the latest in the uncounted warm-up fetch, so building the reply does not reach the figures.
const Reply& reply() {
    static const Reply r = [] {
        std::vector<std::uint8_t> blob(kBlob);
        // The fixed seed gives the same blob, and so the same id, in every run.
        std::mt19937_64 rng(11);
        // Each step copies a whole 64-bit number, so a size that is not a multiple of 8 would make
        // the last copy write past the end.
        for (std::size_t i = 0; i < blob.size(); i += 8) {
            auto x = rng();
            std::memcpy(blob.data() + i, &x, 8);
        }
        Reply out;
        out.cid = blob::compute_blob_id(blob);
        protocol::BlobResponsePayload payload;
        payload.cid = out.cid;
        payload.found = true;
        payload.data_b64 = protocol::encode_blob_data(blob);
        const std::string body = json::write(payload);
        out.frame = bench::frame_bytes(static_cast<std::uint8_t>(protocol::MessageType::BlobResponse), body);
        return out;
    }();
    return r;
}

// Answers `count` blob requests on `conn` with the prepared reply.
asio::awaitable<void> serve(transport::Connection conn, int count) {
    // One stream per request. `count` has to cover the client's requests, or the later ones get no
    // answer: callers pass kRuns + 1 = 8 for a loop from 0 to kRuns inclusive.
    for (int i = 0; i < count; ++i) {
        auto stream = transport::to_protocol(co_await conn.accept_bi());
        // The request is read but not looked at, so the same frame answers whatever was asked.
        co_await protocol::read_message_type(*stream.recv);
        co_await protocol::read_frame_body(*stream.recv, 4096);
        co_await stream.send->write_all(reply().frame);
        co_await stream.send->finish();
    }
}

void BM_QuicBlobFetch_10MiB(benchmark::State& state) {
    bench::RunPool pool(4);
    auto a = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto b = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    const auto clock = runtime::system_clock();
    std::vector<double> times;
    for (auto _ : state) {
        auto peers = bench::connect_pair(pool, a, b);
        // Detached, so an exception in the server is dropped; a failure can only surface through
        // the client's side.
        asio::co_spawn(pool.io, serve(peers.server, kRuns + 1), asio::detached);
        times = pool.run([&]() -> asio::awaitable<std::vector<double>> {
            auto client = peers.client;
            std::vector<double> out;
            for (int i = 0; i <= kRuns; ++i) {  // the first one warms the connection up
                const auto start = std::chrono::steady_clock::now();
                std::vector<std::string> no_addresses;
                auto fetching = network::fetch_blob_on(client, reply().cid, std::move(no_addresses), clock);
                auto got = co_await std::move(fetching);
                const auto end = std::chrono::steady_clock::now();
                // Checked after `end` is taken, so it costs the figure nothing. The exception
                // travels through the future in RunPool::run to the benchmark's thread.
                if (!got.bytes || got.bytes->size() != kBlob) throw std::runtime_error("blob fetch failed");
                if (i > 0) out.push_back(std::chrono::duration<double>(end - start).count());
            }
            client.close(0, "done");
            co_return out;
        }());
    }
    // Seven times are left once the warm-up is skipped, so the median is the fourth in order.
    g_quic_s = bench::median(times);
    state.counters["median_ms"] = g_quic_s * 1e3;
    // Counts the blob's own bytes, not the longer base64 frame, in units of 10^6: 0.05 s would
    // give about 209.7.
    state.counters["MB/s"] = kBlob / g_quic_s / 1e6;
}

// Where the fetch's time goes: the reply frame over our QUIC with nothing
// decoded, and the decoding and check with no network at all.
void BM_QuicFrameOnly_10MiB(benchmark::State& state) {
    bench::RunPool pool(4);
    auto a = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto b = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    std::vector<double> times;
    for (auto _ : state) {
        auto peers = bench::connect_pair(pool, a, b);
        asio::co_spawn(pool.io, serve(peers.server, kRuns + 1), asio::detached);
        times = pool.run([&]() -> asio::awaitable<std::vector<double>> {
            auto client = peers.client;
            std::vector<double> out;
            // A hand-built frame: type byte, big-endian length 2, then the body {}. An empty
            // object is enough because serve() ignores the body.
            const std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(protocol::MessageType::BlobRequest),
                                                       0, 0, 0, 2, '{', '}'};
            for (int i = 0; i <= kRuns; ++i) {
                const auto start = std::chrono::steady_clock::now();
                auto stream = transport::to_protocol(co_await client.open_bi());
                co_await stream.send->write_all(request);
                co_await stream.send->finish();
                co_await protocol::read_message_type(*stream.recv);
                auto body = co_await protocol::read_frame_body(*stream.recv, protocol::kBlobFetchResponseCap);
                const auto end = std::chrono::steady_clock::now();
                // The body comes back without its header, so the five header bytes are added
                // before comparing with the whole frame.
                if (body.size() + 5 != reply().frame.size()) throw std::runtime_error("short reply");
                if (i > 0) out.push_back(std::chrono::duration<double>(end - start).count());
            }
            client.close(0, "done");
            co_return out;
        }());
    }
    g_frame_s = bench::median(times);
    state.counters["median_ms"] = g_frame_s * 1e3;
}

// Runs on the calling thread alone, and unlike the QUIC loops it counts its first round too.
void BM_DecodeAndCheck_10MiB(benchmark::State& state) {
    // Skips the five header bytes. The view borrows from the static reply, which outlives the
    // benchmark.
    const std::string_view body(reinterpret_cast<const char*>(reply().frame.data()) + 5, reply().frame.size() - 5);
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto payload = protocol::decode_payload<protocol::BlobResponsePayload>(body);
            auto bytes = protocol::decode_blob_data(payload.data_b64);
            // Hashing the decoded bytes is part of the timed work, as the fetch has to do it too.
            const bool ok = blob::verify_blob(reply().cid, bytes);
            const auto end = std::chrono::steady_clock::now();
            if (!ok) throw std::runtime_error("bad blob");
            times.push_back(std::chrono::duration<double>(end - start).count());
        }
    }
    g_decode_s = bench::median(times);
    state.counters["median_ms"] = g_decode_s * 1e3;
}

void BM_TlsTcpCopy_10MiB(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        // Sends the whole frame, header and base64 included, so both transports carry the same
        // reply bytes.
        for (int i = 0; i < kRuns; ++i) times.push_back(bench::loopback_copy_seconds(reply().frame, true));
    }
    g_tls_s = bench::median(times);
    state.counters["median_ms"] = g_tls_s * 1e3;
    // Divides the blob size, not the frame size, so the figure compares directly with the fetch's
    // MB/s.
    state.counters["MB/s"] = kBlob / g_tls_s / 1e6;
}

void BM_Ratio(benchmark::State& state) {
    // Nothing to time, but the library expects the state to be iterated; the work is the two
    // divisions below.
    for (auto _ : state) {
    }
    // A ratio of times, so higher is better for QUIC: TLS at 20 ms against a fetch at 40 ms gives
    // 0.5. It is 0 when the fetch was filtered out.
    state.counters["vs_tls"] = g_quic_s > 0 ? g_tls_s / g_quic_s : 0;
    state.counters["frame_only_vs_tls"] = g_frame_s > 0 ? g_tls_s / g_frame_s : 0;
}

}  // namespace

// One iteration, because the body already repeats the fetch and takes its own median; otherwise
// the library would choose a count and repeat the whole series.
BENCHMARK(BM_QuicBlobFetch_10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicFrameOnly_10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndCheck_10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTcpCopy_10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
// Registered last because benchmarks run in registration order and this one needs the medians the
// others store.
BENCHMARK(BM_Ratio)->Iterations(1);
BENCHMARK_MAIN();
