#include "Orvane/Core/ModelSupportConfig.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Utilities/CodingError.h"
#include "Orvane/Utilities/Logging.h"
#include "Platform/Core/BoundedJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

// Written with its keys in the published order; read as a tree of any order.
using Json = nlohmann::ordered_json;
using Tree = nlohmann::json;

namespace {

// A published configuration: a name, a version and a list of devices, each
// with a few keys, its identifiers, and its models with their names; far
// above what any repository publishes, far below what could hurt.
BoundedJson::Limits publishedLimits()
{
    BoundedJson::Limits limits;
    limits.deepest = 5;
    limits.longestString = 256;
    limits.mostEntries = [](int depth, const std::string &key) -> std::size_t {
        if (key == "identifiers" || key == "supported")
            return 512;
        return depth == 2 ? 256 : 16;
    };
    return limits;
}

void appendUnique(std::vector<std::string> &list, const std::vector<std::string> &more)
{
    for (const std::string &name : more)
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(name);
}

bool sharesIdentifier(const DeviceSupport &entry, const std::vector<std::string> &identifiers)
{
    for (const std::string &identifier : entry.identifiers)
        if (std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end())
            return true;
    return false;
}

std::string listNotation(const std::vector<std::string> &items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
}

const Tree &member(const Tree &object, const char *key)
{
    if (!object.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode a keyed container.");
    const auto found = object.find(key);
    if (found == object.end())
        throw CodingError(CodingError::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    return *found;
}

std::string text(const Tree &object, const char *key)
{
    const Tree &value = member(object, key);
    if (!value.is_string())
        throw CodingError(CodingError::Kind::typeMismatch, std::string("Expected a string for key \"") + key + "\".");
    return value.get<std::string>();
}

std::vector<std::string> texts(const Tree &object, const char *key)
{
    const Tree &value = member(object, key);
    if (!value.is_array())
        throw CodingError(CodingError::Kind::typeMismatch, std::string("Expected an array for key \"") + key + "\".");
    std::vector<std::string> list;
    for (const Tree &element : value) {
        if (!element.is_string())
            throw CodingError(CodingError::Kind::typeMismatch, std::string("Expected strings in \"") + key + "\".");
        list.push_back(element.get<std::string>());
    }
    return list;
}
}

ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                                       Fallback fallback)
    : m_repoName(std::move(repoName))
    , m_repoVersion(std::move(repoVersion))
    , m_deviceSupports(std::move(deviceSupports))
{
    if (fallback == Fallback::include) {
        const ModelSupportConfig &builtIn = Constants::fallbackModelSupportConfig();
        if (builtIn.repoName().find(m_repoName) != std::string::npos)
            m_deviceSupports = merged(m_deviceSupports, builtIn.deviceSupports());
    }
    for (const DeviceSupport &entry : m_deviceSupports)
        appendUnique(m_knownModels, entry.models.supported);
    m_defaultSupport.models = {"openai_whisper-base", m_knownModels, {}};
    for (DeviceSupport &entry : m_deviceSupports) {
        entry.models.disabled.clear();
        for (const std::string &known : m_knownModels)
            if (std::find(entry.models.supported.begin(), entry.models.supported.end(), known) == entry.models.supported.end())
                entry.models.disabled.push_back(known);
    }
}

std::vector<DeviceSupport> ModelSupportConfig::merged(const std::vector<DeviceSupport> &remote, const std::vector<DeviceSupport> &fallback)
{
    std::vector<std::string> remoteIdentifiers;
    for (const DeviceSupport &entry : remote)
        remoteIdentifiers.insert(remoteIdentifiers.end(), entry.identifiers.begin(), entry.identifiers.end());
    std::vector<DeviceSupport> result;
    for (const DeviceSupport &entry : remote) {
        DeviceSupport mergedEntry = entry;
        const auto match = std::find_if(fallback.begin(), fallback.end(),
                                        [&](const DeviceSupport &candidate) { return sharesIdentifier(candidate, entry.identifiers); });
        if (match != fallback.end()) {
            std::vector<std::string> supported;
            appendUnique(supported, entry.models.supported);
            appendUnique(supported, match->models.supported);
            mergedEntry.models.supported = supported;
            mergedEntry.models.disabled.clear();
        }
        result.push_back(mergedEntry);
    }
    for (const DeviceSupport &entry : fallback)
        if (!sharesIdentifier(entry, remoteIdentifiers))
            result.push_back(entry);
    return result;
}

ModelSupport ModelSupportConfig::modelSupport(const std::string &deviceIdentifier) const
{
    const DeviceSupport *kept = nullptr;
    std::size_t keptLength = 0;
    for (const DeviceSupport &entry : m_deviceSupports)
        for (const std::string &identifier : entry.identifiers)
            if (deviceIdentifier.starts_with(identifier) && (!kept || identifier.size() > keptLength)) {
                kept = &entry;
                keptLength = identifier.size();
            }
    if (kept) {
        Logging::debug("Matched " + deviceIdentifier + " to devices: " + listNotation(kept->identifiers));
        return kept->models;
    }
    Logging::info("No device support found for " + deviceIdentifier + ", using default");
    return m_defaultSupport.models;
}

ModelSupportConfig ModelSupportConfig::fromJSON(const std::string &source)
{
    Tree json;
    try {
        json = BoundedJson::parse(source, publishedLimits());
    } catch (const std::runtime_error &error) {
        throw CodingError(CodingError::Kind::dataCorrupted, std::string("The given data was not valid JSON: ") + error.what());
    }
    std::vector<DeviceSupport> devices;
    const Tree &list = member(json, "device_support");
    if (!list.is_array())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected an array for key \"device_support\".");
    for (const Tree &device : list) {
        DeviceSupport entry;
        if (device.is_object() && device.contains("chips") && !device.at("chips").is_null())
            entry.chips = text(device, "chips");
        entry.identifiers = texts(device, "identifiers");
        const Tree &models = member(device, "models");
        entry.models.defaultModel = text(models, "default");
        entry.models.supported = texts(models, "supported");
        devices.push_back(entry);
    }
    return ModelSupportConfig(text(json, "name"), text(json, "version"), devices, Fallback::include);
}

std::string ModelSupportConfig::toJSON() const
{
    Json devices = Json::array();
    for (const DeviceSupport &entry : m_deviceSupports) {
        Json device;
        if (entry.chips)
            device["chips"] = *entry.chips;
        device["identifiers"] = entry.identifiers;
        device["models"] = {{"default", entry.models.defaultModel}, {"supported", entry.models.supported}};
        devices.push_back(device);
    }
    return Json{{"name", m_repoName}, {"version", m_repoVersion}, {"device_support", devices}}.dump();
}
