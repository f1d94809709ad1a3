/*
 * Looks for the file first, so a blob that is absent costs no database connection.
 */
#include "nimbrel/node/blob_read.hpp"

#include <exception>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

boost::asio::awaitable<std::optional<crypto::Bytes>> get_blob(Node& node, types::BlobId cid) {
    auto bytes = node.blob_store->get(cid);
    if (!bytes) co_return std::nullopt;
    {
        // The inner block gives the connection up before the bytes are handed to the caller.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            db->touch_blob_access(cid);
        } catch (const std::exception&) {
        }
    }
    co_return bytes;
}

}  // namespace nimbrel::node
