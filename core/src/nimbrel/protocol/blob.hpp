// Blob fetches, manifest refreshes and manifest pushes. Blob bytes travel as
// base64 text (blob_data.hpp); manifests are the holders' CDN manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::protocol {

// Names a single blob, so fetching several takes one request for each.
struct BlobRequestPayload {
    types::BlobId cid{};
    // Non-empty asks the responder to record the requester as a holder.
    std::vector<std::string> requester_addresses;
    bool operator==(const BlobRequestPayload&) const = default;
};

// The defaults describe a blob that is not served, which not_found relies on. Test found before
// using data_b64, and test manifest separately, since it is optional in its own right.
struct BlobResponsePayload {
    types::BlobId cid{};
    bool found = false;
    std::string data_b64;  // decoded only when found (decode_blob_data)
    std::optional<types::CdnManifest> manifest;
    bool cdn_registered = false;
    std::vector<types::PeerWithAddress> cdn_redirect_peers;
    bool operator==(const BlobResponsePayload&) const = default;

    // The answer for a blob that is not served (not held, or over budget).
    static BlobResponsePayload not_found(const types::BlobId& cid) {
        // Sets the id alone and leaves the rest to the member defaults: not found, no data, no
        // manifest, not registered, no redirect peers. A member added later needs a default that
        // suits this answer.
        BlobResponsePayload r;
        r.cid = cid;
        return r;
    }
};

// Sends only a time and not the manifest itself; 0, the default, is the lowest value the field can
// hold.
struct ManifestRefreshRequestPayload {
    types::BlobId cid{};
    std::uint64_t current_updated_at = 0;
    bool operator==(const ManifestRefreshRequestPayload&) const = default;
};

// The updated flag and the manifest are independent fields as far as the type goes, so check the
// manifest before dereferencing it.
struct ManifestRefreshResponsePayload {
    types::BlobId cid{};
    bool updated = false;
    std::optional<types::CdnManifest> manifest;
    bool operator==(const ManifestRefreshResponsePayload&) const = default;
};

// The manifest is held by value, not as an optional as in the two responses above, so an entry
// without one cannot be expressed.
struct ManifestPushEntry {
    types::BlobId cid{};
    types::CdnManifest manifest;  // never null on the wire
    bool operator==(const ManifestPushEntry&) const = default;
};

// Each entry names its own blob, so one push can cover several. The vector does not rule out an
// empty list or the same cid twice.
struct ManifestPushPayload {
    std::vector<ManifestPushEntry> manifests;
    bool operator==(const ManifestPushPayload&) const = default;
};

// A request without requester_addresses reads as one with an empty list, and so does not ask to be
// recorded as a holder.
constexpr auto json_record(json::tag<BlobRequestPayload>) {
    using P = BlobRequestPayload;
    return json::record<P>("BlobRequestPayload",
        json::field("cid", &P::cid),
        json::field("requester_addresses", &P::requester_addresses).with_default());
}

// Only cid and found lack with_default(). A reply holding just those two, with found false,
// therefore reads as equal to not_found for the same cid.
constexpr auto json_record(json::tag<BlobResponsePayload>) {
    using P = BlobResponsePayload;
    return json::record<P>("BlobResponsePayload",
        json::field("cid", &P::cid),
        json::field("found", &P::found),
        json::field("data_b64", &P::data_b64).with_default(),
        json::field("manifest", &P::manifest).with_default(),
        json::field("cdn_registered", &P::cdn_registered).with_default(),
        json::field("cdn_redirect_peers", &P::cdn_redirect_peers).with_default());
}

constexpr auto json_record(json::tag<ManifestRefreshRequestPayload>) {
    using P = ManifestRefreshRequestPayload;
    return json::record<P>("ManifestRefreshRequestPayload",
        json::field("cid", &P::cid),
        json::field("current_updated_at", &P::current_updated_at));
}

// Here manifest is not marked with_default(), unlike the field of that name in the blob response,
// so the two records treat a missing key differently.
constexpr auto json_record(json::tag<ManifestRefreshResponsePayload>) {
    using P = ManifestRefreshResponsePayload;
    return json::record<P>("ManifestRefreshResponsePayload",
        json::field("cid", &P::cid),
        json::field("updated", &P::updated),
        json::field("manifest", &P::manifest));
}

// Describes one element of the push's list; a change here alters the push message too.
constexpr auto json_record(json::tag<ManifestPushEntry>) {
    using P = ManifestPushEntry;
    return json::record<P>("ManifestPushEntry", json::field("cid", &P::cid), json::field("manifest", &P::manifest));
}

constexpr auto json_record(json::tag<ManifestPushPayload>) {
    using P = ManifestPushPayload;
    return json::record<P>("ManifestPushPayload", json::field("manifests", &P::manifests));
}

}  // namespace nimbrel::protocol
