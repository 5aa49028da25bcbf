#include "Platform/Services/HttpHeaders.h"

#include <algorithm>
#include <cctype>

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : m_fields(fields) {}

void HttpHeaders::add(std::string name, std::string value)
{
    m_fields.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const
{
    std::optional<std::string> joined;
    for (const auto &[fieldName, fieldValue] : m_fields) {
        if (!sameName(fieldName, name))
            continue;
        if (joined)
            joined->append(", ").append(fieldValue);
        else
            joined = fieldValue;
    }
    return joined;
}

bool HttpHeaders::contains(std::string_view name) const
{
    return std::any_of(m_fields.begin(), m_fields.end(), [&](const Field &field) { return sameName(field.first, name); });
}
