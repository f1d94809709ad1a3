// Whole test nodes with blobs to evict and logs to hook: blob rows with
// their files made to order, a node log sink that calls the test back on
// each line (to act at an exact point of a pass), and row/file listings.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {

// Calls `on_line` with the text of every line of the loggers it is added to.
class HookSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::function<void(const std::string&)> on_line;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (on_line) on_line(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

class UpkeepTest : public NodesTest {
protected:
    struct BlobSpec {
        types::NodeId author{};
        std::uint64_t size = 5;
        bool pinned = false;
    };

    std::shared_ptr<HookSink> hook = std::make_shared<HookSink>();
    std::uint64_t next_blob = 1;

    void SetUp() override { util::logger("node")->sinks().push_back(hook); }
    void TearDown() override {
        auto& sinks = util::logger("node")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), hook), sinks.end());
        NodesTest::TearDown();
    }

    // Stores blob rows and their files on `n`, all in one transaction; their ids.
    std::vector<types::BlobId> add_blobs(TestNode& n, const std::vector<BlobSpec>& specs) {
        std::vector<types::BlobId> ids;
        std::vector<crypto::Bytes> files;
        for (const auto& s : specs) {
            // The id names the blob; the file's bytes are the size asked for.
            std::uint64_t seed = next_blob++;
            std::array<std::uint8_t, 8> tag{};
            for (int k = 0; k < 8; ++k) tag[k] = static_cast<std::uint8_t>(seed >> (8 * k));
            const types::BlobId cid = blob::compute_blob_id(tag);
            crypto::Bytes bytes(s.size);
            for (auto& b : bytes) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                b = static_cast<std::uint8_t>(seed >> 56);
            }
            ids.push_back(cid);
            files.push_back(std::move(bytes));
        }
        const std::uint64_t now = clock->now_ms();
        in_db(n, [&](storage::Storage& db) {
            db.transaction([&] {
                for (std::size_t i = 0; i < specs.size(); ++i) {
                    types::PostId post{};
                    post.fill(0x50);
                    post[0] = static_cast<std::uint8_t>(i);
                    post[1] = static_cast<std::uint8_t>(i >> 8);
                    db.record_blob(ids[i], post, specs[i].author, specs[i].size, "application/octet-stream", now);
                    if (specs[i].pinned) db.pin_blob(ids[i]);
                }
            });
        });
        // Written straight to the store's paths: thousands of synced writes
        // would only slow the tests down.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto path = n->blob_store->blob_path(ids[i]);
            std::filesystem::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
        }
        return ids;
    }

    std::set<types::BlobId> rows(TestNode& n) {
        return in_db(n, [](storage::Storage& db) {
            std::set<types::BlobId> out;
            for (const auto& c : db.get_eviction_candidates(3'600'000)) out.insert(c.cid);
            return out;
        });
    }
    std::set<types::BlobId> files(TestNode& n, const std::vector<types::BlobId>& among) {
        std::set<types::BlobId> out;
        for (const auto& cid : among)
            if (n->blob_store->has(cid)) out.insert(cid);
        return out;
    }

    static types::NodeId stranger(std::uint8_t b) {
        types::NodeId id{};
        id.fill(b);
        return id;
    }
};

}  // namespace nimbrel::node::test
