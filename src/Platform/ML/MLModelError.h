#pragma once

#include <stdexcept>

// A failure to load, run or write a model, with the runtime's own words.
class MLModelError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
