// The data folder's layout: the `identities` folder with one folder per
// identity (named by its id in 64 lowercase hex digits), the small files that
// describe identities (`active_identity`, each folder's `meta.json`), and
// their readers and writers. Every file start-up reads is replaced
// atomically, so a crash leaves the old contents or the new ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/types/identity_meta.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::identity {

using types::NodeId;

inline constexpr std::string_view kIdentitiesFolder = "identities";
inline constexpr std::string_view kActiveIdentityFile = "active_identity";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kKeyFile = "identity.key";
inline constexpr std::string_view kDefaultIdentityName = "My Identity";

// base_dir/identities/<64 lowercase hex digits>; touches nothing.
std::filesystem::path identity_dir(const std::filesystem::path& base_dir, const NodeId& id);

// The first 12 hex digits: ids in messages and fallback names.
std::string short_id(const NodeId& id);

// The id a folder's name spells (64 lowercase hex digits), else none.
std::optional<NodeId> id_of_folder_name(std::string_view name);

// The whole file as bytes; fails with "cannot read {path}: {system error}".
std::string read_file(const std::filesystem::path& path);

// The id (public key) of a key file of exactly 32 bytes; a file of another
// length fails with `wrong_length`, one that cannot be read with "cannot
// read {path}: {system error}". The key bytes are read into one buffer of
// its own, never the heap, and wiped after use.
NodeId id_of_key_file(const std::filesystem::path& key_path, const std::string& wrong_length);

// True when anything (a link included) is at `path`; fails on a system error
// other than "not found".
bool entry_exists(const std::filesystem::path& path);

// None when the file is missing or holds only white space; the decoder's
// error for text that is not hex; "invalid active_identity file" for another
// length than 32 bytes. Upper-case digits and a line end are accepted.
std::optional<NodeId> read_active_identity(const std::filesystem::path& base_dir);

// 64 lowercase hex digits and nothing else, replacing the file atomically.
void write_active_identity(const std::filesystem::path& base_dir, const NodeId& id);

// Writes meta.json (manager's key order), replacing it atomically.
void write_meta(const std::filesystem::path& identity_folder, const types::IdentityMeta& meta);

// Sets last_used_at of the folder's meta.json to `now_ms`; nothing when the
// file is missing. A read or parse error is returned; keys IdentityMeta does
// not have are not kept.
void update_last_used(const std::filesystem::path& identity_folder, std::uint64_t now_ms);

}  // namespace nimbrel::identity
