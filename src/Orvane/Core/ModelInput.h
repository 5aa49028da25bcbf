#pragma once

#include "Platform/ML/MLFeatureProvider.h"

#include <array>
#include <string>

// The common form of the four models' input classes: N named arrays, held by
// reference, answered by exact name; any other name answers nothing.
template<std::size_t N>
class ModelInput : public MLFeatureProvider
{
public:
    std::set<std::string> featureNames() const override
    {
        return std::set<std::string>(m_names.begin(), m_names.end());
    }
    std::optional<MLFeatureValue> featureValue(const std::string &name) const override
    {
        for (std::size_t i = 0; i < N; ++i)
            if (m_names[i] == name)
                return MLFeatureValue(m_arrays[i]);
        return std::nullopt;
    }

protected:
    ModelInput(std::array<const char *, N> names, std::array<MLMultiArray, N> arrays) : m_names(names), m_arrays(std::move(arrays)) {}
    MLMultiArray &array(std::size_t i) { return m_arrays[i]; }
    const MLMultiArray &array(std::size_t i) const { return m_arrays[i]; }

private:
    std::array<const char *, N> m_names;
    std::array<MLMultiArray, N> m_arrays;
};
