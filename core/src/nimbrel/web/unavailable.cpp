#include "nimbrel/web/unavailable.hpp"

// The build sets it from its cache (NIMBREL_SITE_URL).
#ifndef NIMBREL_SITE_URL
#error "NIMBREL_SITE_URL must be defined by the build"
#endif

namespace nimbrel::web {

namespace {

constexpr std::string_view kBeforeLink = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Nimbrel</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #0d0d0d; color: #e0e0e0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
.card { background: #1a1a1a; border-radius: 16px; padding: 2.5rem; max-width: 400px; text-align: center; }
.hex { font-size: 3rem; }
h1 { color: #5b8def; font-size: 1.3rem; }
p { color: #888; font-size: 0.9rem; line-height: 1.5; }
a.button { display: inline-block; margin-top: 1rem; background: #5b8def; color: #fff; font-weight: 600; font-size: 0.9rem; text-decoration: none; padding: 0.7rem 1.5rem; border-radius: 8px; }
a.button:hover { background: #4a7cde; }
</style>
</head>
<body>
<div class="card">
<div class="hex">⬡</div>
<h1>This content isn't currently reachable.</h1>
<p>It may be available again when someone who has it comes back online.</p>
<a class="button" href=")";

constexpr std::string_view kAfterLink = R"(">Install Nimbrel to find it when it resurfaces</a>
</div>
</body>
</html>
)";

}  // namespace

std::string render_unavailable_page(std::string_view site_url) {
    std::string page;
    page.reserve(kBeforeLink.size() + site_url.size() + kAfterLink.size());
    page += kBeforeLink;
    page += site_url;
    page += kAfterLink;
    return page;
}

const std::string& render_unavailable_screen() {
    static const std::string page = render_unavailable_page(NIMBREL_SITE_URL);
    return page;
}

}  // namespace nimbrel::web
