// The running identity's key/value settings as the page keeps them:
// get_setting and set_setting for any key, and the release channel the user
// follows (get_update_channel, set_update_channel). Nothing is cached: every
// call reads or writes the identity's own settings table, so a switch shows
// the new identity's values.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::commands::settings {

namespace asio = boost::asio;

namespace {

constexpr const char* kUpdateChannelSetting = "ui_update_channel";

asio::awaitable<std::optional<std::string>> read_setting(NodeHandle& state, std::string key) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto taking = node->storage->get();
    auto db = co_await std::move(taking);
    co_return db->get_setting(key);
}

asio::awaitable<void> write_setting(NodeHandle& state, std::string key, std::string value) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto taking = node->storage->get();
    auto db = co_await std::move(taking);
    db->set_setting(key, value);
}

asio::awaitable<std::optional<std::string>> get_setting(NodeHandle& state, std::string key) {
    return read_setting(state, std::move(key));
}

// Any key, any value (the empty text included), unchecked.
asio::awaitable<void> set_setting(NodeHandle& state, std::string key, std::string value) {
    return write_setting(state, std::move(key), std::move(value));
}

// The stored text as it is, unchecked; "stable" when there is none.
asio::awaitable<std::string> get_update_channel(NodeHandle& state) {
    auto reading = read_setting(state, kUpdateChannelSetting);
    const std::optional<std::string> stored = co_await std::move(reading);
    co_return stored.value_or("stable");
}

// Checked before the node is taken; nothing is written for another text.
asio::awaitable<void> set_update_channel(NodeHandle& state, std::string channel) {
    if (channel != "stable" && channel != "beta") throw Error("invalid channel: " + channel);
    auto writing = write_setting(state, kUpdateChannelSetting, channel);
    co_await std::move(writing);
}

const Linked bound_get_setting("get_setting", &get_setting);
const Linked bound_set_setting("set_setting", &set_setting);
const Linked bound_get_update_channel("get_update_channel", &get_update_channel);
const Linked bound_set_update_channel("set_update_channel", &set_update_channel);

}  // namespace

}  // namespace nimbrel::desktop::commands::settings
