#pragma once
#include <string>

namespace norvale {

// Opens `url` in the default browser, from any thread (the opening happens on
// the GUI thread). A failure to open one goes unnoticed.
void open_in_browser(const std::string& url);

}  // namespace norvale
