// check_release_announcement: the newest release announced on a channel, as
// the special-post handling stored it under "announcement:release:" and the
// channel, answered only when its version is newer than this program's.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/settings/version.hpp"
#include "nimbrel/announcement/announcement.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "records/settings.hpp"

namespace nimbrel::desktop::commands::settings {

namespace asio = boost::asio;

namespace {

// A stored text that does not read as an announcement counts as none.
asio::awaitable<std::optional<announcement::StoredAnnouncement>> latest_release_announcement(node::Node& node,
                                                                                            std::string channel) {
    auto taking = node.storage->get();
    auto db = co_await std::move(taking);
    co_return announcement::latest_release(*db, channel);
}

asio::awaitable<std::optional<records::ReleaseAnnouncementDto>> check_release_announcement(NodeHandle& state,
                                                                                           std::string channel) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = latest_release_announcement(*node, std::move(channel));
    const auto stored = co_await std::move(reading);
    if (!stored || !stored->content.release) co_return std::nullopt;
    const announcement::AnnouncementContent& content = stored->content;
    const announcement::ReleaseAnnouncement& release = *content.release;
    if (!version_is_newer(release.version, current_version())) co_return std::nullopt;
    records::ReleaseAnnouncementDto dto;
    dto.channel = release.channel;
    dto.version = release.version;
    dto.title = content.title;
    dto.body = content.body;
    dto.download_url = release.download_url;
    dto.timestamp_ms = content.timestamp_ms;
    dto.is_newer_than_current = true;
    co_return dto;
}

const Linked bound_check_release_announcement("check_release_announcement", &check_release_announcement);

}  // namespace

}  // namespace nimbrel::desktop::commands::settings
