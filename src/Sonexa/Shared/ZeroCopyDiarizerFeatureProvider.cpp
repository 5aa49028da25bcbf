#include "Sonexa/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : m_features(std::move(features))
{
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const
{
    std::set<std::string> names;
    for (const auto &[name, value] : m_features)
        names.insert(name);
    return names;
}

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string &name) const
{
    const auto found = m_features.find(name);
    if (found == m_features.end())
        return std::nullopt;
    return found->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::chain(const MLFeatureProvider &from, const std::string &outputName,
                                       const std::string &to, std::map<std::string, MLFeatureValue> additionalFeatures)
{
    std::optional<MLFeatureValue> value = from.featureValue(outputName);
    if (!value)
        return std::nullopt;
    additionalFeatures.insert_or_assign(to, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<MLMultiArray> &waveforms,
                                               const std::vector<MLMultiArray> &masks)
{
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    const std::size_t count = std::min(waveforms.size(), masks.size());
    providers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        providers.emplace_back(std::map<std::string, MLFeatureValue>{{"waveform", MLFeatureValue(waveforms[i])},
                                                                     {"mask", MLFeatureValue(masks[i])}});
    return providers;
}
