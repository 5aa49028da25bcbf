#pragma once

#include <exception>
#include <string>
#include <string_view>

// What a caught failure says, for messages: describeFailure() of a
// std::exception, "unknown error" for anything else, and nothing for no error.
std::string describeException(const std::exception_ptr &error);

// A caught exception as a reason in words, on one line: its what(), unless
// that says nothing to a reader. The standard library's own failures name
// only their type ("std::bad_alloc") or an internal step: memory that could
// not be had, or a table too large to make, get a sentence instead, and any
// other such failure says that an internal step failed.
std::string describeFailure(const std::exception &error);

// A reason as one line, for a log line, a stored error or a row: the reasons
// of lower layers (a model folder, a prediction, a library) may break lines.
// Each run of line breaks becomes one blank; trailing blanks go.
std::string oneLine(std::string_view text);
