#pragma once

#include "Orvane/Utilities/CodingError.h"

#include <nlohmann/json.hpp>

#include <string>

// Reading one required key of a keyed form, with the failure as a CodingError.
namespace JSONFields {
template<typename T>
void read(const nlohmann::json &object, const std::string &key, T &value)
{
    if (!object.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode a keyed container.");
    const auto found = object.find(key);
    if (found == object.end())
        throw CodingError(CodingError::Kind::keyNotFound, "No value associated with key \"" + key + "\".");
    if (found->is_null())
        throw CodingError(CodingError::Kind::valueNotFound, "Expected a value for key \"" + key + "\" but found null.");
    try {
        value = found->get<T>();
    } catch (const CodingError &) {
        throw;
    } catch (const nlohmann::json::exception &error) {
        throw CodingError(CodingError::Kind::typeMismatch, "Wrong type of value for key \"" + key + "\": " + error.what());
    }
}

inline nlohmann::json parse(const std::string &text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &error) {
        throw CodingError(CodingError::Kind::dataCorrupted, std::string("The given data was not valid JSON: ") + error.what());
    }
}
}
