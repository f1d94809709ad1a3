// The node's circles, their members, and the per-circle profiles of authors
// (plain, plain and encrypted, or encrypted only). Every profile write replaces
// the whole row; the last write wins whatever its time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

// The encrypted columns of a circle profile row.
struct EncryptedCircleProfile {
    std::string encrypted_payload;
    std::vector<std::uint8_t> wrapped_cek;
    types::GroupId group_id{};
    std::uint64_t epoch = 0;
};

class CircleStore {
public:
    explicit CircleStore(Db& db) : db_(db) {}

    void create_circle(std::string_view name);
    // Removes the members and the circle together; profiles and group keys stay.
    void delete_circle(std::string_view name);
    // By the bytes of the names, each with its members.
    std::vector<types::Circle> list_circles();
    void add_circle_member(std::string_view circle_name, const types::NodeId& node_id);
    void remove_circle_member(std::string_view circle_name, const types::NodeId& node_id);
    std::vector<types::NodeId> get_circle_members(std::string_view circle_name);

    std::optional<types::CircleProfile> get_circle_profile(const types::NodeId& author,
                                                           std::string_view circle_name);
    std::vector<types::CircleProfile> list_circle_profiles_for_author(const types::NodeId& author);
    void set_circle_profile(const types::CircleProfile& profile);
    void store_remote_circle_profile(const types::NodeId& author, std::string_view circle_name,
                                     const types::CircleProfile& profile,
                                     std::string_view encrypted_payload,
                                     std::span<const std::uint8_t> wrapped_cek,
                                     const types::GroupId& group_id, std::uint64_t epoch);
    void store_encrypted_circle_profile(const types::NodeId& author, std::string_view circle_name,
                                        std::string_view encrypted_payload,
                                        std::span<const std::uint8_t> wrapped_cek,
                                        const types::GroupId& group_id, std::uint64_t epoch,
                                        std::uint64_t updated_at);
    std::optional<EncryptedCircleProfile> get_encrypted_circle_profile(const types::NodeId& author,
                                                                       std::string_view circle_name);
    void delete_circle_profile(const types::NodeId& author, std::string_view circle_name);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
