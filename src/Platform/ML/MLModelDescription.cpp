#include "Platform/ML/MLModelDescription.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {
nlohmann::json featuresToJSON(const std::map<std::string, MLFeatureDescription> &features)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[name, feature] : features)
        list.push_back({{"name", feature.name}, {"dataType", dataTypeName(feature.dataType)}, {"shape", feature.shape}});
    return list;
}

std::map<std::string, MLFeatureDescription> featuresFromJSON(const nlohmann::json &list)
{
    std::map<std::string, MLFeatureDescription> features;
    for (const nlohmann::json &entry : list) {
        MLFeatureDescription feature;
        feature.name = entry.at("name").get<std::string>();
        const auto type = dataTypeNamed(entry.at("dataType").get<std::string>());
        if (!type)
            throw std::runtime_error("unknown element type of feature " + feature.name);
        feature.dataType = *type;
        feature.shape = entry.at("shape").get<std::vector<std::int64_t>>();
        features.emplace(feature.name, feature);
    }
    return features;
}
}

std::string MLModelDescription::toJSON() const
{
    return nlohmann::json{{"inputs", featuresToJSON(inputDescriptionsByName)},
                          {"outputs", featuresToJSON(outputDescriptionsByName)}}
        .dump();
}

MLModelDescription MLModelDescription::fromJSON(const std::string &text)
{
    try {
        const nlohmann::json root = nlohmann::json::parse(text);
        MLModelDescription description;
        description.inputDescriptionsByName = featuresFromJSON(root.at("inputs"));
        description.outputDescriptionsByName = featuresFromJSON(root.at("outputs"));
        return description;
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(std::string("invalid model description: ") + error.what());
    }
}
