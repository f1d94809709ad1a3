#include "nimbrel/http/page.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace nimbrel::http {

namespace {

// The replacement of each byte, or an empty one for a byte copied as it is.
constexpr std::array<std::string_view, 256> make_replacements() {
    std::array<std::string_view, 256> table{};
    table['"'] = "&quot;";
    table['&'] = "&amp;";
    table['\''] = "&#39;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    return table;
}

// The same, padded to 8 bytes, so that each goes out as one 8-byte store.
struct Padded {
    char bytes[8];
    std::uint8_t size;
};
constexpr std::array<Padded, 256> make_padded() {
    std::array<Padded, 256> table{};
    for (const char c : std::string_view("\"&'<>")) {
        const std::string_view r = make_replacements()[static_cast<unsigned char>(c)];
        auto& entry = table[static_cast<unsigned char>(c)];
        for (std::size_t i = 0; i < r.size(); ++i) entry.bytes[i] = r[i];
        entry.size = static_cast<std::uint8_t>(r.size());
    }
    return table;
}
constexpr auto kPadded = make_padded();

// The length of the escaped text: what each replacement adds, counted
// without branches so that the loop runs over many bytes at once.
std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (const char c : text) {
        size += static_cast<std::size_t>(c == '"') * 5 + static_cast<std::size_t>(c == '&') * 4 +
                static_cast<std::size_t>(c == '\'') * 4 + static_cast<std::size_t>(c == '<') * 3 +
                static_cast<std::size_t>(c == '>') * 3;
    }
    return size;
}

// Appends the escape of `text`, whose escaped length is `escaped`: sized
// once, then written in place, since text dense with escapes grows by up to
// six times its length.
void escape_sized(std::string& out, std::string_view text, std::size_t escaped) {
    if (text.empty()) return;
    const std::size_t start = out.size();
    // Room for a whole 8-byte store past the last replacement, cut off after.
    out.resize(start + escaped + sizeof(Padded::bytes));
    char* to = out.data() + start;
    // Byte by byte: a call to copy each short run costs more than the run.
    for (const char c : text) {
        const Padded& r = kPadded[static_cast<unsigned char>(c)];
        if (r.size == 0) {
            *to++ = c;
            continue;
        }
        std::memcpy(to, r.bytes, sizeof r.bytes);
        to += r.size;
    }
    out.resize(start + escaped);
}

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>";
constexpr std::string_view kAfterTitle =
    " on Nimbrel</title>\n"
    "<style>\n"
    "body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;max-width:600px;margin:2rem auto;padding:0 "
    "1rem;background:#0d0d0d;color:#e0e0e0}\n"
    ".post{background:#1a1a1a;border-radius:12px;padding:1.5rem;margin-bottom:1rem}\n"
    ".author{color:#5b8def;font-weight:600;margin-bottom:0.5rem}\n"
    ".content{white-space:pre-wrap;line-height:1.5}\n"
    ".time{color:#666;font-size:0.8rem;margin-top:0.75rem}\n"
    "a{color:#5b8def;text-decoration:none}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"post\">\n"
    "<div class=\"author\">";
constexpr std::string_view kBeforeContent = "</div>\n<div class=\"content\">";
constexpr std::string_view kAfterContent = "</div>\n";
constexpr std::string_view kBeforeTime =
    "\n<div class=\"time\"><script>document.currentScript.parentElement.textContent=new Date(";
constexpr std::string_view kTail =
    "*1000).toLocaleString()</script></div>\n"
    "</div>\n"
    "<footer style=\"margin-top:2rem;padding-top:1rem;border-top:1px solid #333;color:#888;font-size:0.85rem;"
    "text-align:center\">\n"
    "This post is on the Nimbrel network &mdash; content lives on people&rsquo;s devices, not servers.\n"
    "</footer>\n"
    "</body>\n"
    "</html>";

constexpr std::string_view kVideoOpen = "<video src=\"/b/";
constexpr std::string_view kVideoClose =
    "\" controls preload=\"auto\" playsinline style=\"max-width:100%;margin:0.5rem 0;border-radius:8px\"></video>";
constexpr std::string_view kImageOpen = "<img src=\"/b/";
constexpr std::string_view kImageClose = "\" style=\"max-width:100%;margin:0.5rem 0;border-radius:8px\" alt=\"attachment\">";

}  // namespace

void html_escape_into(std::string& out, std::string_view text) { escape_sized(out, text, escaped_size(text)); }

std::string html_escape(std::string_view text) {
    std::string out;
    html_escape_into(out, text);
    return out;
}

std::string render_post_html(const types::Post& post, const types::PostId& /*post_id*/,
                             std::string_view author_name) {
    std::string label_hex;
    std::string_view label = author_name;
    if (label.empty()) {
        label_hex = types::id_to_hex(post.author).substr(0, 12);
        label = label_hex;
    }
    std::string page;
    const std::size_t label_size = escaped_size(label);
    const std::size_t content_size = escaped_size(post.content);
    page.reserve(kHead.size() + kAfterTitle.size() + kBeforeContent.size() + kAfterContent.size() +
                 kBeforeTime.size() + kTail.size() + 2 * label_size + content_size +
                 post.attachments.size() * (kVideoOpen.size() + kVideoClose.size() + 64) + 32);
    page.append(kHead);
    escape_sized(page, label, label_size);
    page.append(kAfterTitle);
    escape_sized(page, label, label_size);
    page.append(kBeforeContent);
    escape_sized(page, post.content, content_size);
    page.append(kAfterContent);
    for (const auto& attachment : post.attachments) {
        const bool video = attachment.mime_type.starts_with("video/");
        page.append(video ? kVideoOpen : kImageOpen);
        page.append(types::id_to_hex(attachment.cid));
        page.append(video ? kVideoClose : kImageClose);
    }
    page.append(kBeforeTime);
    page.append(std::to_string(post.timestamp_ms / 1000));
    page.append(kTail);
    return page;
}

}  // namespace nimbrel::http
