#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Element types of a multi-array.
enum class MLMultiArrayDataType { float16, float32, float64, int32 };

std::size_t elementSize(MLMultiArrayDataType type);
std::string dataTypeName(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeNamed(const std::string &name);
