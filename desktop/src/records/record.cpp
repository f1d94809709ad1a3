// Text mending and the page's words for the core's enumerations.
#include "records/record.hpp"

namespace nimbrel::desktop::records {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at `pos`, or 0.
std::size_t sequence_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(pos);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;   // no overlong forms
        if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    // Most texts are valid: find the first fault before copying anything.
    while (pos < text.size()) {
        const std::size_t len = sequence_at(text, pos);
        if (len == 0) break;
        pos += len;
    }
    if (pos == text.size()) return std::string(text);
    std::string out(text.substr(0, pos));
    while (pos < text.size()) {
        const std::size_t len = sequence_at(text, pos);
        if (len == 0) {
            out += kReplacement;
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

std::string_view page_word(types::CommentPermission v) {
    switch (v) {
        case types::CommentPermission::Public: return "public";
        case types::CommentPermission::FollowersOnly: return "followersonly";
        case types::CommentPermission::None: return "none";
    }
    return "public";
}

std::string_view page_word(types::ReactPermission v) {
    switch (v) {
        case types::ReactPermission::Public: return "public";
        case types::ReactPermission::Private: return "private";
        case types::ReactPermission::Both: return "both";
        case types::ReactPermission::None: return "none";
    }
    return "both";
}

std::string_view page_word(types::ModerationMode v) {
    switch (v) {
        case types::ModerationMode::AuthorBlocklist: return "authorblocklist";
        case types::ModerationMode::FollowersOnly: return "followersonly";
    }
    return "authorblocklist";
}

std::string_view page_word(types::PeerSlotKind v) { return types::to_debug_text(v); }
std::string_view page_word(types::DeviceRole v) { return types::to_debug_text(v); }
std::string_view page_word(types::NatType v) { return types::to_text(v); }
std::string_view page_word(types::SocialRelation v) { return types::to_text(v); }
std::string_view page_word(types::SocialStatus v) { return types::to_text(v); }
std::string_view page_word(types::ReachMethod v) { return types::to_text(v); }

std::string_view page_word(activity::ActivityLevel v) {
    switch (v) {
        case activity::ActivityLevel::Info: return "info";
        case activity::ActivityLevel::Warn: return "warn";
        case activity::ActivityLevel::Error: return "error";
    }
    return "info";
}

std::string_view page_word(activity::ActivityCategory v) {
    switch (v) {
        case activity::ActivityCategory::Growth: return "growth";
        case activity::ActivityCategory::Rebalance: return "rebalance";
        case activity::ActivityCategory::Recovery: return "recovery";
        case activity::ActivityCategory::Anchor: return "anchor";
        case activity::ActivityCategory::Connection: return "connection";
        case activity::ActivityCategory::Relay: return "relay";
    }
    return "connection";
}

}  // namespace nimbrel::desktop::records
