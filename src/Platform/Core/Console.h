#pragma once

#include <functional>
#include <string>
#include <string_view>

// The application's diagnostic output. Console lines go to standard output exactly
// as given; system-log lines go to standard error as "<category>: <message>".
namespace Console {

void print(std::string_view line);
void log(std::string_view category, std::string_view message);

// Tests capture printed lines; a sink replaces standard output while it is set.
using Sink = std::function<void(const std::string &line)>;
void setSink(Sink sink);
// Tests also observe log lines ("<category>: <message>"); they still go to standard error.
void setLogSink(Sink sink);

} // namespace Console
