// Announcements: only a strictly newer announcement of a key replaces the one
// kept, and the decision reads the time key alone.
#include "nimbrel/announcement/announcement.hpp"

#include <charconv>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::announcement {

namespace {

// Signing and verifying both convert the release through here, so they feed the same fields to the
// signature; no release stays no release.
std::optional<crypto::ReleaseFields> release_fields(const std::optional<ReleaseAnnouncement>& r) {
    if (!r) return std::nullopt;
    return crypto::ReleaseFields{r->channel, r->version, r->download_url};
}

// An optional "+" and decimal digits that fit in 64 bits; anything else is none.
std::optional<std::uint64_t> parse_time(std::string_view text) {
    // Removes one plus only, since std::from_chars accepts none: "+12" reads as 12, while "++12"
    // is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto res = std::from_chars(text.data(), end, v);
    // Overflow sets ec; trailing text such as "12x" parses as 12 but stops before the end, so it
    // is refused too.
    if (res.ec != std::errc{} || res.ptr != end) return std::nullopt;
    return v;
}

}  // namespace

types::NodeId default_author() {
    // Dereferenced without a check, so kDefaultAuthorHex must stay a readable id.
    return *types::id_from_hex(kDefaultAuthorHex);
}

types::NodeId trusted_author(storage::Storage& storage) {
    auto value = storage.get_setting(kAuthorSettingKey);
    if (!value) return default_author();
    if (auto id = types::id_from_hex(*value)) return *id;
    util::logger("announcement")->warn("unreadable announcement author setting; using the built-in author");
    return default_author();
}

types::Post build_announcement_post(const types::NodeId& author, const crypto::Seed& seed, std::string_view category,
                                    std::string_view title, std::string_view body,
                                    const std::optional<ReleaseAnnouncement>& release) {
    // The clock is read once: the signed time, the content's time and the post's time must be the
    // same value.
    const std::uint64_t now = runtime::system_clock()->now_ms();
    AnnouncementContent content;
    content.category = std::string(category);
    content.title = std::string(title);
    content.body = std::string(body);
    content.timestamp_ms = now;
    content.release = release;
    // The seed must belong to the author, because verify_announcement_post checks this signature
    // against post.author. A change to any signed field after this point makes that check fail.
    content.signature = crypto::sign_announcement(seed, category, title, body, now, release_fields(release));
    types::Post post;
    post.author = author;
    post.content = json::write(content);
    post.timestamp_ms = now;
    return post;
}

AnnouncementContent verify_announcement_post(const types::Post& post, const types::NodeId& trusted) {
    // Compared before the content is parsed, so posts from other authors are turned away without
    // reading their JSON.
    if (post.author != trusted) throw Error("announcement author is not the bootstrap anchor");
    AnnouncementContent content;
    try {
        content = json::read<AnnouncementContent>(post.content);
    } catch (const Error& e) {
        throw Error(std::string("announcement content is not a valid AnnouncementContent: ") + e.what());
    }
    // The author already equals the trusted one here, so the signature is checked against the
    // trusted key.
    if (!crypto::verify_announcement(post.author, content.category, content.title, content.body,
                                     content.timestamp_ms, release_fields(content.release), content.signature)) {
        throw Error("invalid announcement signature");
    }
    return content;
}

AnnouncementContent verify_announcement_post(storage::Storage& storage, const types::Post& post) {
    return verify_announcement_post(post, trusted_author(storage));
}

// Category "release" with channel "stable" gives "announcement:release:stable", the key
// latest_release() builds by itself; change both together.
std::string settings_key(const AnnouncementContent& content) {
    std::string key = "announcement:" + content.category;
    if (content.release) key += ":" + content.release->channel;
    return key;
}

// Posts with no intent or another intent are ignored silently, while an announcement that fails
// verification throws to the caller before any setting is written.
void apply_announcement_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent) {
    if (!intent || !std::holds_alternative<types::VisibilityIntent::Announcement>(intent->value)) return;
    AnnouncementContent content = verify_announcement_post(storage, post);
    const types::PostId post_id = content::compute_post_id(post);
    const std::string key = settings_key(content);
    const std::string time_key = key + ":ts";
    if (auto stored = storage.get_setting(time_key)) {
        auto t = parse_time(*stored);
        // An equal time keeps the stored one: with 1000 stored, 1000 is ignored and 1001 replaces
        // it. A stored time that cannot be parsed counts as none, so the incoming announcement is
        // written.
        if (t && *t >= content.timestamp_ms) return;
    }
    // Copied out before content is moved into the record below.
    const std::uint64_t timestamp_ms = content.timestamp_ms;
    StoredAnnouncement record{post_id, std::move(content)};
    storage.set_setting(key, json::write(record));
    // Written after the record: if the first write succeeds and this one does not, the old time
    // remains, and the same announcement is accepted again and completes both.
    storage.set_setting(time_key, std::to_string(timestamp_ms));
}

// A missing setting and an unreadable record both give none, so a caller cannot tell them apart.
std::optional<StoredAnnouncement> latest_release(storage::Storage& storage, std::string_view channel) {
    auto value = storage.get_setting("announcement:release:" + std::string(channel));
    if (!value) return std::nullopt;
    try {
        return json::read<StoredAnnouncement>(*value);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace nimbrel::announcement
