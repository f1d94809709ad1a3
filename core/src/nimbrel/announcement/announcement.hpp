// Signed announcements from the one trusted announcement author: the records
// and their JSON forms, building and checking an announcement post, and keeping
// the newest announcement of each category (and release channel) in the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/json/schema.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"

namespace nimbrel::announcement {

struct ReleaseAnnouncement {
    std::string channel;
    std::string version;
    std::string download_url;
    bool operator==(const ReleaseAnnouncement&) const = default;
};

struct AnnouncementContent {
    std::string category;
    std::string title;
    std::string body;
    std::uint64_t timestamp_ms = 0;
    std::optional<ReleaseAnnouncement> release;
    std::vector<std::uint8_t> signature;
    bool operator==(const AnnouncementContent&) const = default;
};

struct StoredAnnouncement {
    types::PostId post_id{};
    AnnouncementContent content;
    bool operator==(const StoredAnnouncement&) const = default;
};

constexpr auto json_record(json::tag<ReleaseAnnouncement>) {
    return json::record<ReleaseAnnouncement>("ReleaseAnnouncement",
        json::field("channel", &ReleaseAnnouncement::channel),
        json::field("version", &ReleaseAnnouncement::version),
        json::field("download_url", &ReleaseAnnouncement::download_url));
}

constexpr auto json_record(json::tag<AnnouncementContent>) {
    return json::record<AnnouncementContent>("AnnouncementContent",
        json::field("category", &AnnouncementContent::category),
        json::field("title", &AnnouncementContent::title),
        json::field("body", &AnnouncementContent::body).with_default(),
        json::field("timestamp_ms", &AnnouncementContent::timestamp_ms),
        json::field("release", &AnnouncementContent::release),
        json::field("signature", &AnnouncementContent::signature));
}

constexpr auto json_record(json::tag<StoredAnnouncement>) {
    return json::record<StoredAnnouncement>("StoredAnnouncement",
        json::field("post_id", &StoredAnnouncement::post_id),
        json::field("content", &StoredAnnouncement::content));
}

// Settings key that names the trusted announcement author (64 hex digits).
inline constexpr std::string_view kAuthorSettingKey = "announcement_author";
// The author trusted when the setting is absent.
inline constexpr std::string_view kDefaultAuthorHex =
    "3afc12d52d1bcb6aeb45db618ffadac9405069983979fab884e296bb4ce6ec9d";

types::NodeId default_author();
// The author named by the setting, or the default when it is absent or unreadable.
types::NodeId trusted_author(storage::Storage& storage);

types::Post build_announcement_post(const types::NodeId& author, const crypto::Seed& seed, std::string_view category,
                                    std::string_view title, std::string_view body,
                                    const std::optional<ReleaseAnnouncement>& release);

// Checks the author against `trusted`, reads the content and checks its signature.
AnnouncementContent verify_announcement_post(const types::Post& post, const types::NodeId& trusted);
// The same, with the trusted author taken from the settings.
AnnouncementContent verify_announcement_post(storage::Storage& storage, const types::Post& post);

void apply_announcement_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent);

std::optional<StoredAnnouncement> latest_release(storage::Storage& storage, std::string_view channel);

// "announcement:<category>" or "announcement:<category>:<channel>".
std::string settings_key(const AnnouncementContent& content);

}  // namespace nimbrel::announcement
