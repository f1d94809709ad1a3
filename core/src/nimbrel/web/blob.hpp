// A "/b/" request of the web handler: a blob is served only when a public
// post lists it; its bytes come from the blob store, else from the author
// (connect, then fetch, within 30 s in all; not stored), else 404 "Blob not
// found". The MIME type comes from the blob's own post, else from the
// attachments of the stored public posts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/web/calls.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::web {

inline constexpr std::chrono::seconds kAuthorBlobLimit{30};

// The MIME type of the blob's attachment in the post its row names, when
// that post is stored and public; nothing on any database error.
std::optional<std::string> find_public_blob_mime(storage::Storage& db, const types::BlobId& blob_id);

// The MIME type and author of a stored public post whose attachments list
// the blob; nothing on a database error.
std::optional<std::pair<std::string, types::NodeId>> find_blob_in_posts(storage::Storage& db,
                                                                        const types::BlobId& blob_id);

// `rest` is the text after "/b/". A malformed id, or a blob no public post
// lists, is closed without an answer.
boost::asio::awaitable<void> serve_blob(boost::asio::ip::tcp::socket& socket, std::string_view rest,
                                        const WebContext& context);

}  // namespace nimbrel::web
