#pragma once

#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelConfiguration.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/ProgressReporter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

// The two loaded diarization models, found in the model cache or fetched
// from the model hub first.
struct DiarizerModels
{
    std::shared_ptr<MLModel> segmentationModel; // "pyannote_segmentation.mlmodelc"
    std::shared_ptr<MLModel> embeddingModel;    // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0;             // seconds obtaining both took, download included

    static const std::set<std::string> &requiredModelNames();

    struct DownloadOptions
    {
        // The cache folder; only its parent counts, the models live in its
        // "speaker-diarization" folder. defaultModelsDirectory() when none.
        std::optional<std::filesystem::path> to;
        // defaultConfiguration() when none; only its compute units are used.
        std::optional<MLModelConfiguration> configuration;
        // Called from any thread.
        ProgressReporter::Handler progressHandler;
        // Cancels the download on request.
        DownloadContext context;
        // What the process can have; MemoryBudget::current() when empty.
        std::function<MemoryBudget()> memoryBudget;
    };

    // Loads both models from the cache, fetching the repository when any is
    // missing; a model whose downloaded bytes were refused has the downloads'
    // files purged and runs once more (ModelHub::loadModels), a failed look
    // or read keeps everything. Blocks; run it off the main thread.
    // Throws the hub's or the model runtime's error, or DiarizerError
    // modelDownloadFailed when a model is still missing.
    static DiarizerModels download(const DownloadOptions &options = {});
    static DiarizerModels load(const DownloadOptions &options = {}) { return download(options); }
    static DiarizerModels downloadIfNeeded(const DownloadOptions &options = {}) { return download(options); }

    // Loads two compiled model folders as they are, without the cache, once
    // both pass the whole check (SpeakerModelSet) against `budget`
    // (MemoryBudget::current() when none).
    static DiarizerModels load(const std::filesystem::path &localSegmentationModel,
                               const std::filesystem::path &localEmbeddingModel,
                               const std::optional<MLModelConfiguration> &configuration = std::nullopt,
                               const std::optional<MemoryBudget> &budget = std::nullopt);

    // "Sonexa/Models/speaker-diarization" in the user's Application Support folder.
    static std::filesystem::path defaultModelsDirectory();
    // The converter's command that writes the two models into `folder`, as it
    // works pasted into a shell from any folder: "--output" where `folder` is
    // not where the converter writes without Lumora's environment, "--replace"
    // where models are there to replace.
    enum class Replacing { no, yes };
    static std::string convertCommand(const std::filesystem::path &folder, Replacing replacing);
    // All compute units, or CPU and Neural Engine when the environment has CI
    // (whatever its value); low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration();
};
