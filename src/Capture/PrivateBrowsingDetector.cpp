#include "Capture/PrivateBrowsingDetector.h"

#include "Platform/Core/Console.h"

#include <functional>
#include <map>
#include <string_view>

namespace PrivateBrowsingDetector {
namespace {

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Each browser's own mark of a private window; compared exactly, case and blanks included.
const std::map<std::string, std::function<bool(const std::string &)>> &patterns()
{
    static const std::map<std::string, std::function<bool(const std::string &)>> table{
        {"com.google.Chrome", [](const std::string &title) { return endsWith(title, "(Incognito)"); }},
        {"com.apple.Safari",
         [](const std::string &title) {
             return endsWith(title, ", Private Browsing") || title == "Private Browsing";
         }},
        {"org.mozilla.firefox",
         [](const std::string &title) { return endsWith(title, "\u2014 Private Browsing"); }},
    };
    return table;
}

} // namespace

const std::set<std::string> &supportedBrowsers()
{
    static const std::set<std::string> browsers{"com.google.Chrome", "com.apple.Safari", "org.mozilla.firefox"};
    return browsers;
}

bool isPrivateBrowsing(const std::string &bundleId, const std::string &windowTitle)
{
    if (!supportedBrowsers().count(bundleId))
        return false;
    const auto pattern = patterns().find(bundleId);
    if (pattern == patterns().end())
        return false;
    const bool isPrivate = pattern->second(windowTitle);
    if (isPrivate)
        Console::print("PrivateBrowsingDetector: Detected private browsing - " + bundleId + " - \"" + windowTitle +
                       "\"");
    return isPrivate;
}

} // namespace PrivateBrowsingDetector
