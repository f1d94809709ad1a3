// The batch deletes of blob rows and their manifests and holders.
#include "nimbrel/storage/blob_batches.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::storage {

namespace {

// Ids per statement, well under SQLite's limit on parameters.
constexpr std::size_t kIdsPerStatement = 256;

// Runs `sql_head` followed by "(?1,...,?n)" once per chunk of ids, each
// chunk's ids bound in order; the text depends on the chunk's length alone.
void exec_for_ids(Db& db, std::string_view sql_head, std::span<const types::BlobId> cids) {
    for (std::size_t first = 0; first < cids.size(); first += kIdsPerStatement) {
        const auto chunk = cids.subspan(first, std::min(kIdsPerStatement, cids.size() - first));
        auto st = db.prepare(std::string(sql_head) + "(" + numbered_placeholders(chunk.size()) + ")");
        for (std::size_t i = 0; i < chunk.size(); ++i) st.bind(static_cast<int>(i + 1), chunk[i]);
        st.exec();
    }
}

}  // namespace

void cleanup_cdn_for_blobs(Db& db, std::span<const types::BlobId> cids) {
    db.transaction([&] {
        exec_for_ids(db, "DELETE FROM cdn_manifests WHERE cid IN ", cids);
        exec_for_ids(db, "DELETE FROM file_holders WHERE file_id IN ", cids);
    });
}

void remove_blobs(Db& db, std::span<const types::BlobId> cids) {
    db.transaction([&] { exec_for_ids(db, "DELETE FROM blobs WHERE cid IN ", cids); });
}

}  // namespace nimbrel::storage
