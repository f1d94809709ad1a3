// The page a browser gets when a post can be neither redirected to, served
// from here nor fetched in time: one fixed, self-contained document whose
// only variable is the product site it links to (a build setting, never
// contacted by the node).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::web {

// The page with its install link pointing at `site_url` (an https origin
// checked by the build; written as it is).
std::string render_unavailable_page(std::string_view site_url);

// The page with the site this build was configured with.
const std::string& render_unavailable_screen();

}  // namespace nimbrel::web
