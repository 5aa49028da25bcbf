#pragma once

#include <string>

// A word of a command the user is shown to run: as it is when it holds only
// characters a shell leaves alone, else in single quotes, so that a path with
// blanks or quotes reaches the program as one argument.
std::string shellWord(const std::string &word);
