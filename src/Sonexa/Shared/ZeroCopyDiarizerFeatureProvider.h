#pragma once

#include "Platform/ML/MLFeatureProvider.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// Hands ready model arrays to a prediction as they are: the features share
// the arrays' memory, nothing is copied.
class ZeroCopyDiarizerFeatureProvider : public MLFeatureProvider
{
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLFeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string &name) const override;

    // A provider of `additionalFeatures` plus the value `from` gives for
    // `outputName`, under the name `to`; none when `from` gives no such value.
    static std::optional<ZeroCopyDiarizerFeatureProvider>
    chain(const MLFeatureProvider &from, const std::string &outputName, const std::string &to,
          std::map<std::string, MLFeatureValue> additionalFeatures = {});

    // One provider of "waveform" and "mask" per pair of arrays at the same
    // position, as many as the shorter list holds.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<MLMultiArray> &waveforms,
                                                                      const std::vector<MLMultiArray> &masks);

private:
    std::map<std::string, MLFeatureValue> m_features;
};
