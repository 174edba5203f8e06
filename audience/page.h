#pragma once
// The phone page, Qt-free: the app's audience page and the server's
// broadcast page are the same page.

#include <string>
#include <vector>

namespace norvale {

// The phone page listing `langs` by their native names, the source line shown
// until the viewer switches it (`source`). Its script and style are constant:
// the page's Content-Security-Policy allows exactly them by hash.
std::string render_audience_page(const std::vector<std::string>& langs, bool source);
// That policy.
const std::string& audience_page_policy();

}  // namespace norvale
