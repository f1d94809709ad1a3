#include "nimbrel/http/page.hpp"

#include <array>
#include <cstring>

namespace nimbrel::http {

namespace {

// The replacement of each byte, or null for a byte copied as it is.
constexpr std::array<const char*, 256> make_replacements() {
    std::array<const char*, 256> table{};
    table['"'] = "&quot;";
    table['&'] = "&amp;";
    table['\''] = "&#39;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    return table;
}
constexpr auto kReplacements = make_replacements();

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

void html_escape_into(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* replacement = kReplacements[static_cast<unsigned char>(text[i])];
        if (replacement == nullptr) continue;
        out.append(text.data() + run, i - run);
        out.append(replacement);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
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
    page.reserve(kHead.size() + kAfterTitle.size() + kBeforeContent.size() + kAfterContent.size() +
                 kBeforeTime.size() + kTail.size() + 2 * label.size() + post.content.size() +
                 post.content.size() / 8 + post.attachments.size() * (kVideoOpen.size() + kVideoClose.size() + 64) +
                 32);
    page.append(kHead);
    html_escape_into(page, label);
    page.append(kAfterTitle);
    html_escape_into(page, label);
    page.append(kBeforeContent);
    html_escape_into(page, post.content);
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
