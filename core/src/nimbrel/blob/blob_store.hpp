// The blob files of one identity: one file per blob id under `blobs`, in a
// subfolder named by the id's first two hex digits, holding exactly the blob's
// bytes. A file is written to a temporary name and renamed into place, so a
// torn write never appears as a stored blob. Also carries the hourly delivery
// budget of blob serving, on the node's clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "nimbrel/blob/delivery_budget.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::blob {

class BlobStore {
public:
    using Id = std::span<const std::uint8_t, 32>;

    // Creates `<data_dir>/blobs` when missing; the budget starts unlimited.
    // Throws the file system's error text when the folder cannot be made.
    static std::shared_ptr<BlobStore> open(const std::filesystem::path& data_dir,
                                           std::shared_ptr<runtime::Clock> clock);

    const std::filesystem::path& base_dir() const noexcept { return base_dir_; }

    std::filesystem::path blob_path(Id id) const;
    std::optional<std::filesystem::path> file_path(Id id) const;
    bool has(Id id) const;

    // nullopt when absent; a read failure throws with the system's text.
    std::optional<crypto::Bytes> get(Id id) const;

    // false (and nothing written) when the blob is already there. The bytes
    // are not hashed here: checking them against the id is the caller's task.
    bool store(Id id, std::span<const std::uint8_t> bytes);

    // false when absent; true once removed.
    bool delete_blob(Id id);

    void set_delivery_budget(std::uint64_t bytes_per_hour);
    bool consume_delivery_budget(std::uint64_t bytes);
    std::uint64_t delivery_budget_remaining() const noexcept { return budget_.remaining(); }

    BlobStore(std::filesystem::path base_dir, std::shared_ptr<runtime::Clock> clock);

private:
    std::filesystem::path base_dir_;
    std::shared_ptr<runtime::Clock> clock_;
    DeliveryBudget budget_;
};

}  // namespace nimbrel::blob
