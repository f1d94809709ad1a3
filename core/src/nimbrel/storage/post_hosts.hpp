// HTTP hosts seen serving a post: refreshed on every sighting, and read back
// only while seen within the last 30 minutes.
#pragma once

#include <vector>

#include "nimbrel/storage/address_text.hpp"
#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

class PostHostStore {
public:
    explicit PostHostStore(Db& db) : db_(db) {}

    // Records the host with the current time, or moves the time of a known one.
    void upsert_post_host(const types::PostId& id, const AddressParts& address);
    // Hosts seen within 30 minutes, newest first, at most 10; unreadable rows skipped.
    std::vector<AddressParts> get_post_hosts(const types::PostId& id);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
