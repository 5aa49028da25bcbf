#pragma once

#include "Platform/ML/MLMultiArrayDataType.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A model's declared feature: its name, element type and shape.
struct MLFeatureDescription
{
    std::string name;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    std::vector<std::int64_t> shape;
};

// What a model takes and gives. It travels inside the model archive as the
// text "description.json": {"inputs": [{"name", "dataType", "shape"}], "outputs": [...]}.
struct MLModelDescription
{
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;

    std::string toJSON() const;
    // The features of a description that its reader has parsed, with its
    // counts bounded as it read it. Throws std::runtime_error on one that is
    // not such a description, or declares features too large.
    static MLModelDescription fromJSON(const nlohmann::json &root);
};
