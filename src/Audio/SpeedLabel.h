#pragma once

#include <string>

// The label of a playback speed: "1×", "2×" for whole numbers, else the speed to
// two decimals without trailing zeros ("0.75×", "1.5×"). × is U+00D7.
std::string speedLabel(float rate);
