#pragma once

#include <QIcon>

#include <functional>
#include <string>

// One installed application as the exclusion picker lists it. Two values are the
// same application when their identifiers are equal; name and icon take no part.
struct InstalledApp
{
    std::string bundleId; // the identifier capture compares applications by
    std::string name;     // the name shown in the list
    QIcon icon;           // drawn at InstalledApp::iconSize

    static constexpr int iconSize = 32;

    const std::string &id() const { return bundleId; }
    friend bool operator==(const InstalledApp &a, const InstalledApp &b) { return a.bundleId == b.bundleId; }
};

template<>
struct std::hash<InstalledApp>
{
    std::size_t operator()(const InstalledApp &app) const noexcept { return std::hash<std::string>()(app.bundleId); }
};
