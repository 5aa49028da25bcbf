#pragma once

#include <exception>
#include <string>

// What a caught failure says, for messages: the exception's what(), "unknown
// error" for anything that is not a std::exception, and nothing for no error.
std::string describeException(const std::exception_ptr &error);
