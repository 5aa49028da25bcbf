#pragma once

#include <set>
#include <string>

// Recognises a private or incognito window of the supported browsers by its title.
namespace PrivateBrowsingDetector {

const std::set<std::string> &supportedBrowsers();

// True when the browser's window title marks a private window; prints a line then.
bool isPrivateBrowsing(const std::string &bundleId, const std::string &windowTitle);

} // namespace PrivateBrowsingDetector
