// One identity's folder for the archive tests: its key file, database pool,
// blob store and a blocking pool, with helpers that store posts and blobs and
// read a part file back member by member through the archive reader.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::archive_test {

namespace fs = std::filesystem;
using types::BlobId;
using types::NodeId;
using types::PostId;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

inline crypto::Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    crypto::Bytes out(n);
    std::mt19937_64 gen(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

inline crypto::Seed random_seed() {
    crypto::Seed s{};
    crypto::random_fill(s);
    return s;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An identity's folder: identity.key, nimbrel.db, blobs/.
class Identity {
public:
    explicit Identity(const fs::path& folder, crypto::Seed seed = random_seed())
        : dir(folder), seed(seed), node_id(crypto::public_key_from_seed(seed)) {
        fs::create_directories(dir);
        std::ofstream(dir / "identity.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), seed.size());
        storage::OpenOptions o;
        o.data_protection = crypto::DataProtection::in_folder(dir / "config");
        db = storage::StoragePool::open(dir / "nimbrel.db", o);
        blobs = blob::BlobStore::open(dir, runtime::system_clock());
    }

    // A connection for plain synchronous test set-up and checks.
    template <class F>
    auto with_db(F&& fn) {
        return run([](std::shared_ptr<storage::StoragePool> pool, F fn) -> boost::asio::awaitable<decltype(fn(std::declval<storage::Storage&>()))> {
            auto getting = pool->get();
            auto g = co_await std::move(getting);
            co_return fn(*g);
        }(db, std::forward<F>(fn)));
    }

    BlobId add_blob(const crypto::Bytes& bytes) {
        const BlobId id = crypto::blake3_hash(bytes);
        blobs->store(id, bytes);
        return id;
    }

    PostId add_post(const NodeId& author, std::string content, std::vector<types::Attachment> attachments,
                    std::uint64_t ts, types::PostVisibility visibility = {},
                    std::optional<types::VisibilityIntent> intent = std::nullopt) {
        types::Post p{author, std::move(content), std::move(attachments), ts};
        const PostId id = content::compute_post_id(p);
        with_db([&](storage::Storage& s) {
            if (intent) s.store_post_with_intent(id, p, visibility, *intent);
            else s.store_post_with_visibility(id, p, visibility);
            return 0;
        });
        return id;
    }

    fs::path dir;
    crypto::Seed seed;
    NodeId node_id;
    std::shared_ptr<storage::StoragePool> db;
    std::shared_ptr<blob::BlobStore> blobs;
    runtime::BlockingPool pool{1};
};

// What a part file holds, read with libzip directly (not our reader).
struct Member {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
};

// The fields of the central directory as written, for what libzip does not
// show unchanged: each entry's flags, DOS time and date, attributes.
struct RawEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t external = 0;
    std::uint16_t extra_len = 0;
};

inline std::vector<RawEntry> raw_directory(const fs::path& part) {
    const std::string b = read_file(part);
    auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8); };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    std::vector<RawEntry> out;
    const std::size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
        ADD_FAILURE() << "no end record";
        return out;
    }
    std::size_t at = u32(eocd + 16);
    for (std::uint16_t i = 0; i < u16(eocd + 10); ++i) {
        EXPECT_EQ(u32(at), 0x02014b50u);
        RawEntry e;
        e.flags = u16(at + 8);
        e.method = u16(at + 10);
        e.dos_time = u16(at + 12);
        e.dos_date = u16(at + 14);
        const std::uint16_t nlen = u16(at + 28);
        e.extra_len = u16(at + 30);
        const std::uint16_t clen = u16(at + 32);
        e.external = u32(at + 38);
        e.name = b.substr(at + 46, nlen);
        out.push_back(e);
        at += 46 + nlen + e.extra_len + clen;
    }
    return out;
}

inline std::vector<Member> members_of(const fs::path& part) {
    int err = 0;
    zip_t* za = zip_open(part.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "zip_open error " << err;
    std::vector<Member> out;
    if (!za) return out;
    const auto n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        Member m;
        m.name = st.name;
        m.method = st.comp_method;
        m.bytes.resize(st.size);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(zip_fread(f, m.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(f);
        }
        out.push_back(std::move(m));
    }
    zip_discard(za);
    return out;
}

// 0 when `unzip -t` reads every member of the part and checks its CRC.
inline int unzip_test(const fs::path& p) {
    return std::system(("unzip -tqq '" + p.string() + "' >/dev/null 2>&1").c_str());
}

inline std::vector<std::string> names_of(const std::vector<Member>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
}

// The names of the regular files under a folder, folded into one number
// that changes when a file appears, goes or is renamed.
// With hidden_too false, files whose name starts with a dot (temporaries)
// are left out.
inline std::uint64_t names_signature(const fs::path& folder, bool hidden_too) {
    std::uint64_t sig = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (!hidden_too && it->path().filename().string().starts_with(".")) continue;
        sig += std::hash<std::string>{}(it->path().string()) | 1;
    }
    return sig;
}

// In a forked child: a thread that reports every change of the files under
// the folder (one appearing, going or renamed), so that the parent can kill the child at the k-th
// file created or renamed whatever the machine's speed.
class FolderWatch {
public:
    FolderWatch(fs::path folder, bool hidden_too, std::function<void(std::uint32_t)> report)
        : thread_([this, folder = std::move(folder), hidden_too, report = std::move(report)] {
              std::uint64_t last = names_signature(folder, hidden_too);
              std::uint32_t step = 0;
              while (!stop_) {
                  const std::uint64_t n = names_signature(folder, hidden_too);
                  if (n != last) {
                      last = n;
                      report(++step);
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~FolderWatch() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nimbrel::archive_test
