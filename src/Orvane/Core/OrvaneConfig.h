#pragma once

#include "Orvane/Core/Audio/AudioInputConfig.h"
#include "Orvane/Core/ModelComputeOptions.h"
#include "Orvane/Utilities/Logging.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/ModelFolder.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioProcessing;
class AudioEncoding;
class FeatureExtracting;
class LogitsFiltering;
class SegmentSeeking;
class TextDecoding;
class VoiceActivityDetector;

// Everything the engine needs in order to come into being. Nothing is
// checked or resolved here: an absent field stays absent, and the pipeline
// substitutes its default when it reads the configuration, once.
struct OrvaneConfig
{
    // The model to download when no folder is given, e.g. "openai_whisper-base";
    // absent: the device's recommended model.
    std::optional<std::string> model;
    // Below it downloaded repositories are stored; the hub client's default when absent.
    std::optional<std::filesystem::path> downloadBase;
    // Absent: "quillonhq/orvane-coreml".
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    // A local folder holding the models, opened already (ModelFolder::open,
    // or as the catalogue's scan opened it); when given, nothing is
    // downloaded. Its models and its tokenizer are checked and loaded
    // through it, never by opening its path again; a tokenizer fetched for
    // it is kept inside it.
    std::optional<ConfinedFolder> modelFolder;
    std::optional<ModelComputeOptions> computeOptions;
    std::optional<AudioInputConfig> audioInputConfig;
    // Exchangeable stages; a null one is made anew.
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    // When present (even empty), replaces the text decoder's own filters.
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    // Used when decoding options ask for voice-activity chunking; absent:
    // an energy detector is made each time.
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    // False silences the engine's logger whatever logLevel says.
    bool verbose = false;
    Logging::LogLevel logLevel = Logging::LogLevel::info;
    // True: each model is prepared once and dropped before loading.
    std::optional<bool> prewarm;
    // Absent: load exactly when a model folder is known after set-up.
    std::optional<bool> load;
    // Without a model folder: true downloads the model, false leaves the engine without one.
    bool download = true;
    // Recorded and handed to the hub client; it has no effect here.
    bool useBackgroundDownloadSession = false;
    // What the process can have when the models are loaded, against which the
    // whole model is weighed first; absent: MemoryBudget::current().
    std::function<MemoryBudget()> memoryBudget;
};
