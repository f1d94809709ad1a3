// The peers that recently sent each file (a post or a blob) to this node or got
// it from this node, at most five per file, newest first: the first places to
// ask for a file and to pass its changes on to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

// How this node and a holder exchanged a file. Sent: this node gave it to the
// peer; Received: this node got it from the peer; Both: each way at least once.
enum class HolderDirection { Sent, Received, Both };

// "sent", "received", "both".
std::string_view to_text(HolderDirection direction);
std::optional<HolderDirection> parse_holder_direction(std::string_view text);

struct FileHolder {
    types::NodeId peer{};
    std::vector<std::string> addresses;  // socket address texts, as the holder gave them
    bool operator==(const FileHolder&) const = default;
};

class FileHolderStore {
public:
    explicit FileHolderStore(Db& db) : db_(db) {}

    // Records the exchange now and trims the file to this holder and the four
    // most recent others. An empty address list keeps the addresses stored.
    void touch_file_holder(const types::Id32& file_id, const types::NodeId& peer,
                           const std::vector<std::string>& addresses, HolderDirection direction);
    // The same for many files at once, in one savepoint: all of them are
    // recorded or, on a failure, none.
    void touch_file_holders(const std::vector<types::Id32>& file_ids, const types::NodeId& peer,
                            const std::vector<std::string>& addresses, HolderDirection direction);
    // At most five, most recent first. Addresses that are not a JSON array of
    // strings read as none.
    std::vector<FileHolder> get_file_holders(const types::Id32& file_id);
    std::uint32_t get_file_holder_count(const types::Id32& file_id);
    void remove_file_holder(const types::Id32& file_id, const types::NodeId& peer);
    void delete_file_holders(const types::Id32& file_id);

private:
    void touch_one(const types::Id32& file_id, const types::NodeId& peer, const std::string& addresses_json,
                   std::uint64_t now, HolderDirection direction);

    Db& db_;
};

}  // namespace nimbrel::storage
