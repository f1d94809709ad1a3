/*
 * Moves the identity key between its file and hexadecimal text, and reports a node's endpoint
 * address. Export reads the whole file and encodes whatever bytes it finds; import runs every
 * check before its single write, so text that is refused leaves no key file behind. Both
 * directions hold the raw key in SecretBytes, which wipes it on a normal return and on a throw
 * alike.
 */
#include "nimbrel/node/key_export.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/json/failure.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/key_file.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::node {

namespace fs = std::filesystem;

namespace {

// Wipes the bytes it holds when it goes.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    ~SecretBytes() { crypto::wipe(bytes); }
};

}  // namespace

std::string export_identity_hex(const Node& node) {
    const fs::path path = node.data_dir / kKeyFileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(std::string("cannot read ") + kKeyFileName + ": " + std::strerror(errno));
    SecretBytes key;
    key.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(std::string("cannot read ") + kKeyFileName + ": " + std::strerror(errno));
    return util::hex_encode(key.bytes);
}

void import_identity(const fs::path& folder, std::string_view key_hex) {
    util::make_private_folder(folder);
    const fs::path path = folder / kKeyFileName;
    std::error_code ec;
    // Tested before the text is decoded, so a folder that has a key reports that even when the
    // text is malformed too.
    if (fs::exists(path, ec)) {
        throw Error(std::string(kKeyFileName) + " already exists in " + json::debug_quoted(folder.string()) +
                    " — refusing to overwrite");
    }
    SecretBytes key;
    key.bytes = util::hex_decode_or_fail(key_hex);
    // Counted in decoded bytes: 62 digits decode without error but give 31 bytes, and are refused
    // here.
    if (key.bytes.size() != 32) {
        throw Error("key must be exactly 32 bytes (64 hex chars), got " + std::to_string(key.bytes.size()) +
                    " bytes");
    }
    util::write_private_file(path, key.bytes);
}

transport::EndpointAddr endpoint_addr(const Node& node) {
    // A node without a network yields an empty address.
    if (!node.network) return {};
    return node.network->endpoint_addr();
}

}  // namespace nimbrel::node
