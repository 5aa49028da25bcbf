#include "Platform/ML/MLModelDescription.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace {

// Far above what any model's features need, far below what could hurt: a
// description comes from a model folder, so from outside.
constexpr std::size_t mostFeatures = 64;
constexpr std::size_t mostDimensions = 8;
constexpr std::size_t longestName = 64;
constexpr std::int64_t largestDimension = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t mostElements = std::int64_t(1) << 31;

nlohmann::json featuresToJSON(const std::map<std::string, MLFeatureDescription> &features)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[name, feature] : features)
        list.push_back({{"name", feature.name}, {"dataType", dataTypeName(feature.dataType)}, {"shape", feature.shape}});
    return list;
}

std::vector<std::int64_t> shapeFromJSON(const nlohmann::json &list, const std::string &name)
{
    if (list.size() > mostDimensions)
        throw std::runtime_error("feature " + name + " has no valid shape");
    std::vector<std::int64_t> shape;
    std::int64_t elements = 1;
    for (const nlohmann::json &dimension : list) {
        if (!dimension.is_number_integer() || dimension.get<std::int64_t>() < 0 ||
            dimension.get<std::int64_t>() > largestDimension)
            throw std::runtime_error("feature " + name + " has no valid shape");
        shape.push_back(dimension.get<std::int64_t>());
        if (shape.back() != 0 && elements > mostElements / shape.back())
            throw std::runtime_error("feature " + name + " is too large");
        elements *= shape.back();
    }
    return shape;
}

std::map<std::string, MLFeatureDescription> featuresFromJSON(const nlohmann::json &list)
{
    if (!list.is_array() || list.size() > mostFeatures)
        throw std::runtime_error("its features are not a list");
    std::map<std::string, MLFeatureDescription> features;
    for (const nlohmann::json &entry : list) {
        MLFeatureDescription feature;
        feature.name = entry.at("name").get<std::string>();
        if (feature.name.empty() || feature.name.size() > longestName)
            throw std::runtime_error("a feature has no valid name");
        const auto type = dataTypeNamed(entry.at("dataType").get<std::string>());
        if (!type)
            throw std::runtime_error("unknown element type of feature " + feature.name);
        feature.dataType = *type;
        feature.shape = shapeFromJSON(entry.at("shape"), feature.name);
        if (!features.emplace(feature.name, feature).second)
            throw std::runtime_error("feature " + feature.name + " is declared twice");
    }
    return features;
}

} // namespace

std::string MLModelDescription::toJSON() const
{
    return nlohmann::json{{"inputs", featuresToJSON(inputDescriptionsByName)},
                          {"outputs", featuresToJSON(outputDescriptionsByName)}}
        .dump();
}

MLModelDescription MLModelDescription::fromJSON(const nlohmann::json &root)
{
    try {
        MLModelDescription description;
        description.inputDescriptionsByName = featuresFromJSON(root.at("inputs"));
        description.outputDescriptionsByName = featuresFromJSON(root.at("outputs"));
        return description;
    } catch (const std::exception &error) {
        throw std::runtime_error(std::string("invalid model description: ") + error.what());
    }
}
