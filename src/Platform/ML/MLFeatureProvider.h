#pragma once

#include "Platform/ML/MLFeatureValue.h"

#include <optional>
#include <set>
#include <string>

// Answers a model's requests for its features by name.
class MLFeatureProvider
{
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string &name) const = 0;
};
