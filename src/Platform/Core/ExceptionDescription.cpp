#include "Platform/Core/ExceptionDescription.h"

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace {

// Whether a what() text names no more than the failure's kind or the
// library step that failed: empty, a type's name ("std::bad_cast"), an
// internal function's ("vector::_M_range_check: ..."), or the standard
// library's own wording of a kind ("bad optional access").
bool saysNothing(std::string_view text)
{
    static constexpr std::string_view kinds[] = {"bad optional access", "bad_function_call", "bad any_cast", "bad_weak_ptr",
                                                 "bad cast", "bad_cast", "bad typeid", "bad_typeid"};
    if (text.empty() || text.rfind("std::", 0) == 0 || text.find("::_M_") != std::string_view::npos)
        return true;
    for (const std::string_view kind : kinds)
        if (text == kind)
            return true;
    return false;
}

} // namespace

std::string describeException(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return describeFailure(failure);
    } catch (...) {
        return "unknown error";
    }
}

std::string oneLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const bool lineBreak = c == '\n' || c == '\r';
        if (!lineBreak)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::string describeFailure(const std::exception &error)
{
    if (dynamic_cast<const std::bad_alloc *>(&error))
        return "it needed more memory than the process could have";
    if (dynamic_cast<const std::length_error *>(&error))
        return "it needed a table larger than can be made";
    const std::string said = oneLine(error.what());
    if (saysNothing(said))
        return "an internal step failed (" + (said.empty() ? std::string(typeid(error).name()) : said) + ")";
    return said;
}
