#include "nimbrel/identity/layout.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity {

namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

fs::path identity_dir(const fs::path& base_dir, const NodeId& id) {
    return base_dir / kIdentitiesFolder / types::id_to_hex(id);
}

std::string short_id(const NodeId& id) { return types::id_to_hex(id).substr(0, 12); }

std::optional<NodeId> id_of_folder_name(std::string_view name) {
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return types::id_from_hex(name);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) throw Error("cannot read " + path.string() + ": " + std::strerror(errno));
    return text;
}

NodeId id_of_key_file(const fs::path& key_path, const std::string& wrong_length) {
    // Read straight into a buffer of this function's own, wiped below: a
    // stream's buffer or a growing string would hand copies of the key back
    // to the allocator unwiped. One byte more than a key shows a longer file.
    std::array<std::uint8_t, sizeof(crypto::Seed) + 1> bytes{};
    std::size_t got = 0;
    int err = 0;
    const int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
    while (fd >= 0 && got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    crypto::Seed seed{};
    const bool fits = err == 0 && got == seed.size();
    if (fits) std::memcpy(seed.data(), bytes.data(), seed.size());
    crypto::wipe(bytes);
    if (err != 0) throw Error("cannot read " + key_path.string() + ": " + std::strerror(err));
    if (!fits) throw Error(wrong_length);
    crypto::Wiped wipe_seed(seed);
    return crypto::public_key_from_seed(seed);
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw Error("cannot inspect " + path.string() + ": " + ec.message());
    }
    return !ec && status.type() != fs::file_type::not_found;
}

std::optional<NodeId> read_active_identity(const fs::path& base_dir) {
    const fs::path path = base_dir / kActiveIdentityFile;
    if (!entry_exists(path)) return std::nullopt;
    const std::string text = read_file(path);
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;
    const auto bytes = util::hex_decode_or_fail(trimmed);
    NodeId id{};
    if (bytes.size() != id.size()) throw Error("invalid active_identity file");
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

void write_active_identity(const fs::path& base_dir, const NodeId& id) {
    util::write_private_file(base_dir / kActiveIdentityFile, as_bytes(types::id_to_hex(id)));
}

void write_meta(const fs::path& identity_folder, const types::IdentityMeta& meta) {
    util::write_private_file(identity_folder / kMetaFile,
                             as_bytes(types::write_identity_meta(meta, types::MetaKeyOrder::Manager)));
}

void update_last_used(const fs::path& identity_folder, std::uint64_t now_ms) {
    const fs::path path = identity_folder / kMetaFile;
    if (!entry_exists(path)) return;
    types::IdentityMeta meta = types::read_identity_meta(read_file(path));
    meta.last_used_at = now_ms;
    write_meta(identity_folder, meta);
}

}  // namespace nimbrel::identity
