// Row conversions: ids, hexadecimal id lists, sealed seeds.
#include "nimbrel/storage/convert.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::storage {

namespace {
template <class Id>
Id to_id(std::span<const std::uint8_t> bytes) {
    Id id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}
}  // namespace

types::NodeId blob_to_nodeid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) throw Error("invalid node id length: " + std::to_string(bytes.size()));
    return to_id<types::NodeId>(bytes);
}

types::PostId blob_to_postid(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) throw Error("invalid post id length: " + std::to_string(bytes.size()));
    return to_id<types::PostId>(bytes);
}

std::optional<std::array<std::uint8_t, 32>> blob_to_id32(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    return to_id<std::array<std::uint8_t, 32>>(bytes);
}

std::vector<types::NodeId> parse_anchors_json(std::string_view text) {
    std::vector<types::NodeId> out;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        if (!element.is_string()) return {};
    }
    for (const auto& element : value) {
        const auto& s = element.get_ref<const std::string&>();
        auto bytes = util::hex_decode(s);
        if (!bytes || bytes->size() != 32) continue;
        out.push_back(to_id<types::NodeId>(*bytes));
    }
    return out;
}

std::string node_ids_to_json(std::span<const types::NodeId> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += util::hex_encode(std::span<const std::uint8_t>(ids[i].data(), ids[i].size()));
        out += '"';
    }
    out += ']';
    return out;
}

std::vector<std::uint8_t> seal_seed(Db& db, std::span<const std::uint8_t> seed, std::string_view purpose) {
    return db.data_protection().seal(seed, purpose);
}

std::vector<std::uint8_t> unseal_seed(Db& db, std::span<const std::uint8_t> stored, std::string_view purpose) {
    if (stored.size() == 32 || !crypto::DataProtection::looks_sealed(stored)) {
        return {stored.begin(), stored.end()};
    }
    try {
        return db.data_protection().unseal(stored, purpose);
    } catch (const Error& e) {
        // Reported to the caller as a malformed seed; the log says why.
        util::logger("storage")->warn("Stored seed does not open: {}", e.what());
        return {};
    }
}

}  // namespace nimbrel::storage
