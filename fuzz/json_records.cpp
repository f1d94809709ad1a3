// The record readers on arbitrary bytes: a read either fails with an error or
// gives a record whose writing reads back to an equal record with the same
// bytes. The parsed-value reader of visibilities must never crash either.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/types/delete_record.hpp"
#include "nimbrel/types/diff_op.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/types/policy.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/types/visibility.hpp"
#include "nimbrel/util/error.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;

template <class T>
void round_trip(std::string_view text) {
    T v;
    try {
        v = json::read<T>(text);
    } catch (const Error&) {
        return;
    }
    std::string bytes = json::write(v);
    T back = json::read<T>(bytes);  // a written record always reads
    if (!(back == v) || json::write(back) != bytes) std::abort();
}

template <class T>
void from_value(const nlohmann::json& j) {
    try {
        T v = json::read_value<T>(j);
        if (!(json::read<T>(json::write(v)) == v)) std::abort();
    } catch (const Error&) {
    }
}

bool shallow(std::string_view text) {
    int depth = 0;
    for (char c : text) {
        if (c == '[' || c == '{') {
            if (++depth > 200) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<Post>(text);
    round_trip<Attachment>(text);
    round_trip<std::vector<Attachment>>(text);
    round_trip<PostVisibility>(text);
    round_trip<WrappedKey>(text);
    round_trip<GroupMemberKey>(text);
    round_trip<VisibilityIntent>(text);
    round_trip<VisibilityUpdate>(text);
    round_trip<Reaction>(text);
    round_trip<InlineComment>(text);
    round_trip<std::vector<InlineComment>>(text);
    round_trip<DeleteRecord>(text);
    round_trip<CommentPolicy>(text);
    round_trip<BlobHeader>(text);
    round_trip<BlobHeaderDiffOp>(text);
    round_trip<std::vector<BlobHeaderDiffOp>>(text);
    round_trip<AuthorManifest>(text);
    round_trip<ManifestEntry>(text);
    round_trip<CdnManifest>(text);
    round_trip<PublicProfile>(text);
    round_trip<CircleProfile>(text);
    round_trip<PeerWithAddress>(text);
    round_trip<std::vector<PostingIdentity>>(text);
    round_trip<GossipPeerInfo>(text);
    round_trip<WormResult>(text);
    if (shallow(text)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded()) {
            from_value<PostVisibility>(j);
            from_value<PublicProfile>(j);
            from_value<BlobHeaderDiffOp>(j);
        }
    }
    return 0;
}
