// Opening folders and web pages with the desktop's own programs. The windows hold a
// TShellOpenFunc, which asks the desktop by default; tests put a function in its place that
// records what would have been opened.
#pragma once

#include <functional>
#include <string>

// `target` is a folder path or a web address ("scheme://..."). True when the desktop took it;
// a target it cannot open changes nothing.
using TShellOpenFunc = std::function<bool(const std::string& target)>;

// Opens through the desktop (QDesktopServices): a path as a local folder, an address as it
// stands.
TShellOpenFunc DesktopShellOpen();
