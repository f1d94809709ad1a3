// What one request of the public HTTP server does: a public post's page, a
// blob of a public post, or, for a connection that holds only a redirect
// slot, a redirect to another holder of the post that accepts TCP. Each
// answers whether it wrote a whole response; false means the connection is
// closed without an answer. Database work takes one pooled connection per
// step and gives it back before any network wait.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/post.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::storage {
class Storage;
class StoragePool;
}  // namespace nimbrel::storage

namespace nimbrel::http {

// What every connection of one server shares.
struct ServerContext {
    // The run time's executor (not a strand): connection tasks and probes run on it.
    boost::asio::any_io_executor executor;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<blob::BlobStore> blob_store;
    std::shared_ptr<runtime::Clock> clock;
};

// Time limits of the server's waits.
inline constexpr std::chrono::seconds kReadLimit{5};
inline constexpr std::chrono::milliseconds kProbeLimit{200};
inline constexpr std::chrono::seconds kPageWriteLimit{10};
inline constexpr std::chrono::seconds kBlobWriteLimit{30};
inline constexpr std::size_t kMaxProbes = 5;

// The attachment of a stored public post whose blob id is `blob_id`: the
// post recorded for the blob, read with its visibility; nothing on any read
// error, a missing record, a post that is not public or no such attachment.
std::optional<types::Attachment> find_public_blob_info(storage::Storage& db, const types::BlobId& blob_id);

boost::asio::awaitable<bool> serve_post(boost::asio::ip::tcp::socket& socket, const ServerContext& context,
                                        const types::PostId& post_id);
boost::asio::awaitable<bool> serve_blob(boost::asio::ip::tcp::socket& socket, const ServerContext& context,
                                        const types::BlobId& blob_id);
boost::asio::awaitable<bool> try_redirect(boost::asio::ip::tcp::socket& socket, const ServerContext& context,
                                          const types::PostId& post_id);

}  // namespace nimbrel::http
