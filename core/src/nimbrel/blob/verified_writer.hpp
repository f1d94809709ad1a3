// A blob file written as its bytes stream in and filed under its id only when
// the BLAKE3 hash of those bytes is that id. The bytes go to a temporary file
// in the id's blob subfolder (named like the store's own temporaries, so a
// crash leaves nothing the store's opening does not clear); `seal` checks and
// syncs it, `commit` renames it into place without replacing a stored blob.
// Nothing is held in memory beyond the chunk being written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include <blake3.h>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::blob {

class VerifiedBlobWriter {
public:
    // Creates the temporary file; fails with the system's text.
    VerifiedBlobWriter(const BlobStore& store, const types::BlobId& id);
    ~VerifiedBlobWriter();  // a temporary file not committed is removed
    VerifiedBlobWriter(VerifiedBlobWriter&& other) noexcept;
    VerifiedBlobWriter(const VerifiedBlobWriter&) = delete;
    VerifiedBlobWriter& operator=(const VerifiedBlobWriter&) = delete;
    // The file this writer held, unless committed, is removed first.
    VerifiedBlobWriter& operator=(VerifiedBlobWriter&& other) noexcept;

    void write(std::span<const std::uint8_t> bytes);

    // Closes and syncs the file. False (and the file removed) when the bytes
    // do not hash to the id.
    bool seal();

    // After a successful seal: the file takes the blob's name. False when the
    // store held the blob already (the temporary file is dropped).
    bool commit();

    const types::BlobId& id() const noexcept { return id_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    void discard() noexcept;

    std::filesystem::path final_path_;
    std::filesystem::path temp_path_;
    types::BlobId id_{};
    blake3_hasher hasher_{};
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool sealed_ = false;
    bool done_ = false;
};

// Writes bytes held in memory through the same check: false (nothing stored)
// when they do not hash to the id, or when the store already held the blob.
bool store_verified(const BlobStore& store, const types::BlobId& id, std::span<const std::uint8_t> bytes);

}  // namespace nimbrel::blob
