#pragma once

#include <string>

// Numbers in the engine's own text form: the shortest decimal that reads back
// as the same value, always with a fractional part ("0.0", "44100.0", "0.2"),
// in exponent form only for very small or very large magnitudes ("1e-05").
namespace NumberText {
std::string describe(double value);
std::string describe(float value);
// Reformats a "%e"-style or shortest scientific text ("5.996e-01") in that form.
std::string fromScientific(const std::string &scientific);
}
