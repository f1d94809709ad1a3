// A temporary identity folder with its own data-protection key folder, removed
// when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::storage::testing {

// Gives each test its own directory on disk and opens storage inside it. A TempDir creates the
// directory and deletes it on destruction; TempDb places the key folder and database path under it
// and hands both to Storage::open, along with a clock that tests move by hand.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        std::random_device rd;
        // The pid separates concurrent test processes, the counter separates objects within one
        // process, and the random part avoids a leftover folder from a run whose pid was reused.
        path_ = std::filesystem::temp_directory_path() /
                ("nimbrel-storage-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error_code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A database file in a fresh folder, opened with a test key folder and an
// adjustable clock.
class TempDb {
public:
    TempDb()
        : protection_(crypto::DataProtection::in_folder(dir_.path() / "config")),
          db_path_(dir_.path() / "nimbrel.db") {}

    OpenOptions options() {
        OpenOptions o;
        o.data_protection = protection_;
        // Captures this, so set_now also reaches storages already open, and the TempDb must
        // outlive them.
        o.clock = [this] { return now_; };
        return o;
    }
    // Repeated calls open the same file with the same key object, giving a test several
    // connections to one database.
    std::unique_ptr<Storage> open() { return Storage::open(db_path_, options()); }

    const std::filesystem::path& path() const { return db_path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::shared_ptr<crypto::DataProtection> protection() { return protection_; }
    void set_now(std::uint64_t now) { now_ = now; }
    std::uint64_t now() const { return now_; }

private:
    // Must stay the first member: the initializers of protection_ and db_path_ read its path.
    TempDir dir_;
    std::shared_ptr<crypto::DataProtection> protection_;
    std::filesystem::path db_path_;
    std::uint64_t now_ = 1'700'000'000'000ULL;
};

}  // namespace nimbrel::storage::testing
