#include "Audio/SpeedLabel.h"

#include <cmath>
#include <cstdio>

std::string speedLabel(float rate)
{
    static constexpr const char *times = "\u00d7";
    if (std::isfinite(rate) && rate == std::trunc(rate))
        return std::to_string(static_cast<long long>(rate)) + times;

    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(rate));
    std::string label = text;
    while (!label.empty() && label.back() == '0')
        label.pop_back();
    // A speed that rounds to a whole number (0.999 to "1.00") reads "1×", not "1.×".
    if (!label.empty() && label.back() == '.')
        label.pop_back();
    return label + times;
}
