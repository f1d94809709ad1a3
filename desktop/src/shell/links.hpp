// Opening a web address in the user's browser. Only http(s) addresses leave
// the application, handed to the desktop's launcher as one value, never to a
// command interpreter.
#pragma once

#include <string>

namespace nimbrel::desktop::shell {

// Throws nimbrel::Error("only http(s) urls are allowed"), or the launcher's
// own message when it cannot open the address. Main thread only.
void open_in_browser(const std::string& url);

}  // namespace nimbrel::desktop::shell
