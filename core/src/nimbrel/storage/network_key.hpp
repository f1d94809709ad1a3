// The identity's network key as the intake of received posts reads with it:
// what peers address to the network id (a circle's key among them) opens with
// it when it is stored. A node holds its key here, for its database file,
// from when the key is final until the node closes; in memory only.
#pragma once

#include <filesystem>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::storage {

void hold_network_key(const std::filesystem::path& db_file, const types::NodeId& id, const crypto::Seed& seed);
// Wipes the key held for the file, if any.
void drop_network_key(const std::filesystem::path& db_file);

// Every posting identity of the database with its seed, then the network key
// held for its file when it is not one of them. The caller wipes the seeds.
std::vector<types::PostingIdentity> own_identities(Storage& storage);

}  // namespace nimbrel::storage
