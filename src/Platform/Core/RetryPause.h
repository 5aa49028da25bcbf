#pragma once

#include <chrono>
#include <string>

// The one pause before what failed for a cause of the moment (FailureCause) is
// tried again: a model's load, the catalogue's look at a folder, speaker
// models, a job's own run. It doubles with each such failure in a row, from
// the first to the longest, and is said in one way.
namespace RetryPause {

inline constexpr std::chrono::seconds first{10};
inline constexpr std::chrono::seconds longest{15 * 60};

// The pause after that many such failures in a row (1 or more).
std::chrono::seconds after(int failures);

// A pause as a user reads it, never shorter than it is: "20 s", "2 min 40 s",
// "15 min", "1 h 30 min".
std::string shown(std::chrono::nanoseconds pause);

} // namespace RetryPause
