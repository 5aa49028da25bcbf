#pragma once

#include <cctype>
#include <string>
#include <string_view>

// A parameterized test's name made of its case's words ("headphones, tampered
// microphone" reads "headphonesTamperedMicrophone"): a test name takes
// letters, digits and underscores only, and stays the same at every run,
// which a name from the parameter's bytes does not.
inline std::string caseName(std::string_view words)
{
    std::string name;
    bool wordStarts = false;
    for (const char c : words) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            wordStarts = !name.empty();
            continue;
        }
        name += wordStarts ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStarts = false;
    }
    return name;
}
