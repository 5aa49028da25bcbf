#include "Platform/Core/FailureCause.h"

#include <nlohmann/json.hpp>

#include <new>
#include <ostream>
#include <system_error>

namespace {

// What the failure's own type says, without what it carries.
std::optional<FailureCause> ownCause(const std::exception &error)
{
    if (const auto *caused = dynamic_cast<const CausedFailure *>(&error))
        return caused->namedCause();
    if (dynamic_cast<const std::bad_alloc *>(&error))
        return FailureCause::memory;
    if (dynamic_cast<const std::system_error *>(&error))
        return FailureCause::system;
    if (dynamic_cast<const nlohmann::json::parse_error *>(&error) || dynamic_cast<const nlohmann::json::type_error *>(&error) ||
        dynamic_cast<const nlohmann::json::out_of_range *>(&error))
        return FailureCause::content;
    return std::nullopt;
}

} // namespace

bool isNothingThere(const std::error_code &error) noexcept
{
    return error.category() == std::generic_category() || error.category() == std::system_category()
               ? isNothingThere(error.value())
               : false;
}

const char *nameOf(FailureCause cause)
{
    switch (cause) {
    case FailureCause::content:
        return "content";
    case FailureCause::memory:
        return "memory";
    case FailureCause::system:
        return "system";
    case FailureCause::remote:
        return "remote";
    case FailureCause::cancelled:
        return "cancelled";
    }
    return "unknown";
}

std::ostream &operator<<(std::ostream &stream, FailureCause cause)
{
    return stream << nameOf(cause);
}

std::optional<FailureCause> knownCauseOf(const std::exception &error)
{
    const std::optional<FailureCause> own = ownCause(error);
    if (own && *own != FailureCause::content)
        return own;
    std::optional<FailureCause> carried;
    if (const auto *nested = dynamic_cast<const std::nested_exception *>(&error); nested && nested->nested_ptr()) {
        try {
            std::rethrow_exception(nested->nested_ptr());
        } catch (const std::exception &inner) {
            carried = knownCauseOf(inner);
        } catch (...) {
        }
    }
    if (carried && (*carried != FailureCause::content || !own))
        return carried;
    return own;
}


std::optional<FailureCause> knownCauseOf(const std::exception_ptr &error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return knownCauseOf(failure);
    } catch (...) {
        return std::nullopt;
    }
}
