#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class ModelSupportConfig;

// Engine-wide constants. The computed ones are built once, on first use.
namespace Constants {
inline constexpr std::int64_t maxTokenContext = 224;
inline constexpr const char *defaultLanguageCode = "en";
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1'323'000;
inline constexpr std::int64_t defaultWindowSamples = 480'000;
inline constexpr const char *defaultRemoteConfigName = "config.json";
inline constexpr const char *specialTokenCharacters = "<|>";
extern const char *const defaultPrependPunctuations;
extern const char *const defaultAppendPunctuations;

// Language name to code: 112 pairs over 100 distinct codes.
const std::map<std::string, std::string> &languages();
const std::set<std::string> &languageCodes();
// The model hub's base address: REGISTRY_URL when set, then
// MODEL_REGISTRY_URL, else the address the build was configured with.
std::string defaultRemoteEndpoint();
const ModelSupportConfig &fallbackModelSupportConfig();
const std::vector<std::string> &knownModels();
}
