#pragma once

#include <stdexcept>
#include <string>

// Thrown where a long piece of work (a decoding, a decryption, an analysis)
// ends early because its stop was requested; what it had made is dropped.
class WorkStopped : public std::runtime_error
{
public:
    explicit WorkStopped(const std::string &what = "The work was stopped") : std::runtime_error(what) {}
};
