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
// std::copy writes as many bytes as the span holds and does not look at the size of the id, so a
// caller must have compared the length first; a longer span would write past the end.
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

// The batch counts in engagement.cpp read post ids through this, so that a malformed id costs one
// row there and not the whole result.
std::optional<std::array<std::uint8_t, 32>> blob_to_id32(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) return std::nullopt;
    return to_id<std::array<std::uint8_t, 32>>(bytes);
}

std::vector<types::NodeId> parse_anchors_json(std::string_view text) {
    std::vector<types::NodeId> out;
    // With exceptions off, malformed text parses to a discarded value, which is not an array and
    // so takes the same early return as valid JSON of another kind.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return out;
    // This pass comes first so that one non-string empties the whole result instead of leaving a
    // partial list: an array of a good id and the number 5 gives nothing, while a good id and "ab"
    // gives the one good id. It also guarantees that get_ref below meets strings only, since it
    // throws on other types.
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

// Hexadecimal digits need no JSON escaping, so the text is put together by hand. Two ids give 2 *
// 66 + 1 + 2 = 135 characters; no ids give "[]".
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

namespace {

// Check values already stored depend on these two constants. With another plain text the
// comparison in verify_data_protection would reject databases whose key is the right one.
constexpr std::string_view kCheckPurpose = "nimbrel/data-protection-check";
constexpr std::string_view kCheckPlain = "nimbrel data protection check v1";

std::optional<std::string> read_setting(Db& db, std::string_view key) {
    auto st = db.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// OR IGNORE keeps a check value that is already there, so a later call cannot replace the record
// of the key first used. The sealed bytes go in as hex because read_setting reads the column as
// text.
void write_check(Db& db) {
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(kCheckPlain.data()),
                                              kCheckPlain.size());
    auto sealed = db.data_protection().seal(plain, kCheckPurpose);
    db.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)")
        .bind_all(kProtectionCheckSetting, util::hex_encode(sealed))
        .exec();
}

[[noreturn]] void key_does_not_open(Db& db) {
    throw Error("data protection key does not open this database's sealed seeds: " +
                db.data_protection().key_path().string());
}

}  // namespace

// A stored check value alone decides the outcome. Without one, the first sealed seed found is
// tried; if there is none, nothing is written and the first seal_seed call adds the check value.
void verify_data_protection(Db& db) {
    if (auto stored = read_setting(db, kProtectionCheckSetting)) {
        auto sealed = util::hex_decode(*stored);
        std::vector<std::uint8_t> plain;
        // A value that is not hex is thrown as an Error inside the try, so it ends in the same
        // message as a value that fails to unseal.
        try {
            if (!sealed) throw Error("check value is not hex");
            plain = db.data_protection().unseal(*sealed, kCheckPurpose);
        } catch (const Error&) {
            key_does_not_open(db);
        }
        if (std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) != kCheckPlain) {
            key_does_not_open(db);
        }
        return;
    }
    // A file from before the check: one seed already sealed tells whether the key is the one.
    struct Source {
        const char* sql;
        std::string_view purpose;
    };
    static const Source kSources[] = {
        {"SELECT secret_seed FROM posting_identities WHERE length(secret_seed) != 32 LIMIT 1", kPostingSeedPurpose},
        {"SELECT group_seed FROM group_seeds WHERE length(group_seed) != 32 LIMIT 1", kGroupSeedPurpose},
        {"SELECT group_seed FROM group_keys WHERE group_seed IS NOT NULL AND length(group_seed) != 32 LIMIT 1",
         kGroupSeedPurpose},
    };
    for (const auto& source : kSources) {
        auto st = db.prepare(source.sql);
        // The order matters: the column type can be read only once step has delivered a row.
        if (!st.step() || st.type(0) != SQLITE_BLOB) continue;
        const auto value = st.blob_view(0);
        if (!crypto::DataProtection::looks_sealed(value)) continue;
        try {
            db.data_protection().unseal(value, source.purpose);
        } catch (const Error&) {
            key_does_not_open(db);
        }
        // Written only after a seed has opened, so the check value records a key proven against
        // this database's own data.
        write_check(db);
        return;
    }
}

std::vector<std::uint8_t> seal_seed(Db& db, std::span<const std::uint8_t> seed, std::string_view purpose) {
    // The check value goes in before the seed is sealed, so no sealed seed leaves here without a
    // record of its key.
    if (!read_setting(db, kProtectionCheckSetting)) write_check(db);
    return db.data_protection().seal(seed, purpose);
}

std::vector<std::uint8_t> unseal_seed(Db& db, std::span<const std::uint8_t> stored, std::string_view purpose) {
    // Length is tested first, so 32 bytes are taken as a plain seed whatever they contain. Sealed
    // values must therefore have some other length, which the queries in verify_data_protection
    // also rely on. A value of another length without the seal's mark is returned as it stands,
    // leaving its length for the caller to judge.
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
