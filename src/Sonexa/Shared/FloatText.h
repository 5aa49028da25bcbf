#pragma once

#include <string>

// Numbers in log lines, independent of the process's C locale.

// The shortest decimal text that reads back to the same float ("0.5", "0.84", "inf", "nan").
std::string floatText(float value);

// Fixed-point text with `digits` digits after the point ("2.10" for 2.1 with two digits).
std::string fixedText(double value, int digits);
