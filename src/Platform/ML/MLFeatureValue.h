#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <optional>

// One named value that goes into or comes out of a model: a multi-array here.
class MLFeatureValue
{
public:
    explicit MLFeatureValue(MLMultiArray array) : m_array(std::move(array)) {}
    std::optional<MLMultiArray> multiArrayValue() const { return m_array; }

private:
    std::optional<MLMultiArray> m_array;
};
