#pragma once

#include "Orvane/Core/DeviceSupport.h"

#include <string>
#include <vector>

// Which speech models suit which device, as a model repository publishes it
// in "config.json", merged with the built-in table when the repository is the
// one the table stands in for.
class ModelSupportConfig
{
public:
    enum class Fallback { include, exclude };

    ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                       Fallback fallback = Fallback::include);

    // Reads the published form ("name", "version", "device_support") and
    // builds with the fallback included; throws CodingError on a missing key,
    // a value of the wrong type, or a text past the bounds of that form (its
    // nesting, its lists' entries and its strings, bounded as it is read).
    static ModelSupportConfig fromJSON(const std::string &text);
    std::string toJSON() const;

    const std::string &repoName() const { return m_repoName; }
    const std::string &repoVersion() const { return m_repoVersion; }
    const std::vector<DeviceSupport> &deviceSupports() const { return m_deviceSupports; }
    const std::vector<std::string> &knownModels() const { return m_knownModels; }
    const DeviceSupport &defaultSupport() const { return m_defaultSupport; }

    // The models of the entry whose identifier is the longest prefix of the
    // device identifier (the first among equals), else the default's.
    ModelSupport modelSupport(const std::string &deviceIdentifier) const;

private:
    static std::vector<DeviceSupport> merged(const std::vector<DeviceSupport> &remote, const std::vector<DeviceSupport> &fallback);

    std::string m_repoName;
    std::string m_repoVersion;
    std::vector<DeviceSupport> m_deviceSupports;
    std::vector<std::string> m_knownModels;
    DeviceSupport m_defaultSupport;
};
