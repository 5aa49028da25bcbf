#pragma once

#include <exception>
#include <string>
#include <string_view>

// What a caught failure says, for messages: the exception's what(), "unknown
// error" for anything that is not a std::exception, and nothing for no error.
std::string describeException(const std::exception_ptr &error);

// A reason as one line, for a log line, a stored error or a row: the reasons
// of lower layers (a model folder, a prediction, a library) may break lines.
// Each run of line breaks becomes one blank; trailing blanks go.
std::string oneLine(std::string_view text);
