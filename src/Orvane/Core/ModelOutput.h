#pragma once

#include "Platform/ML/MLDictionaryFeatureProvider.h"

#include <memory>
#include <stdexcept>
#include <string>

// The common form of the four models' output classes: the provider a
// prediction returned, read by feature name.
class ModelOutput : public MLFeatureProvider
{
public:
    explicit ModelOutput(std::shared_ptr<const MLFeatureProvider> features) : m_provider(std::move(features)) {}

    std::set<std::string> featureNames() const override { return m_provider->featureNames(); }
    std::optional<MLFeatureValue> featureValue(const std::string &name) const override { return m_provider->featureValue(name); }
    const std::shared_ptr<const MLFeatureProvider> &provider() const { return m_provider; }

protected:
    // A feature the model must produce; a model that breaks the contract
    // gives std::runtime_error naming the feature.
    MLMultiArray required(const std::string &name) const
    {
        if (const auto array = optional(name))
            return *array;
        throw std::runtime_error("the model output has no array named " + name);
    }
    std::optional<MLMultiArray> optional(const std::string &name) const
    {
        const auto value = m_provider->featureValue(name);
        return value ? value->multiArrayValue() : std::nullopt;
    }
    static std::shared_ptr<const MLFeatureProvider> dictionary(std::map<std::string, MLFeatureValue> features)
    {
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
    }

private:
    std::shared_ptr<const MLFeatureProvider> m_provider;
};
