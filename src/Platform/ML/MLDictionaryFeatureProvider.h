#pragma once

#include "Platform/ML/MLFeatureProvider.h"

#include <map>

// A feature provider over a fixed map of names to values.
class MLDictionaryFeatureProvider : public MLFeatureProvider
{
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features) : m_features(std::move(features)) {}

    std::set<std::string> featureNames() const override
    {
        std::set<std::string> names;
        for (const auto &[name, value] : m_features)
            names.insert(name);
        return names;
    }
    std::optional<MLFeatureValue> featureValue(const std::string &name) const override
    {
        const auto found = m_features.find(name);
        if (found == m_features.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, MLFeatureValue> m_features;
};
