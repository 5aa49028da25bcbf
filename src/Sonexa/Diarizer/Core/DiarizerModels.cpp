#include "Sonexa/Diarizer/Core/DiarizerModels.h"

#include "Platform/Core/ConverterCommand.h"
#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Repo.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/ModelHub.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Sonexa/Shared/SpeakerModelSet.h"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

const AppLogger &logger()
{
    static const AppLogger instance("DiarizerModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

const std::set<std::string> &DiarizerModels::requiredModelNames()
{
    return ModelNames::Diarizer::requiredModels();
}

DiarizerModels DiarizerModels::download(const DownloadOptions &options)
{
    logger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path folder = options.to.value_or(defaultModelsDirectory());
    const MLModelConfiguration configuration = options.configuration.value_or(defaultConfiguration());
    const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());

    // The hub keeps the repository in its own folder inside the parent, and
    // purges and retries a failed load once itself.
    ModelHub::LoadOptions load;
    load.progressHandler = options.progressHandler;
    load.context = options.context;
    load.memoryBudget = options.memoryBudget;
    // Speaker models are made on Linux from the published checkpoints by the
    // converter. The command works as shown over the folder this load reads,
    // and replaces what is there.
    const std::filesystem::path repoFolder = folder.parent_path() / Repo(Repo::Case::diarizer).folderName();
    load.convertCommand = convertCommand(repoFolder, Replacing::yes);
    const ModelHub::LoadedModels models =
        ModelHub::loadModels(Repo::Case::diarizer, names, folder.parent_path(), configuration.computeUnits, load);

    const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
    if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second)
        throw DiarizerError(DiarizerError::Code::modelDownloadFailed);
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::filesystem::path &localSegmentationModel,
                                    const std::filesystem::path &localEmbeddingModel,
                                    const std::optional<MLModelConfiguration> &configuration,
                                    const std::optional<MemoryBudget> &budget)
{
    logger().info("Loading predownloaded models");
    const MLModelConfiguration chosen = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    // Both are checked, together and against the memory there is, before either is read.
    // Each folder is opened once, without following a link to it, and loaded
    // from the files that were weighed.
    const std::vector<ModelSet::Place> places = SpeakerModelSet::places(localSegmentationModel, localEmbeddingModel);
    const ModelSet::Inspections checked = SpeakerModelSet::check(places, budget.value_or(MemoryBudget::current()));
    std::shared_ptr<MLModel> segmentation = MLModel::load(checked.at(places[0].program), chosen);
    std::shared_ptr<MLModel> embedding = MLModel::load(checked.at(places[1].program), chosen);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

std::filesystem::path DiarizerModels::defaultModelsDirectory()
{
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::Case::diarizer));
}

std::string DiarizerModels::convertCommand(const std::filesystem::path &folder, Replacing replacing)
{
    const std::filesystem::path accountData = ConverterCommand::accountDataHome();
    const std::filesystem::path converterDefault =
        accountData.empty() ? std::filesystem::path() : accountData / "Sonexa" / "Models" / Repo(Repo::Case::diarizer).folderName();
    ConverterCommand command(ConverterCommand::Converter::speakerModels);
    command.argument("SEGMENTATION").argument("EMBEDDING").folder("--output", folder, converterDefault);
    if (replacing == Replacing::yes)
        command.flag("--replace");
    return command.text();
}

MLModelConfiguration DiarizerModels::defaultConfiguration()
{
    const MLComputeUnits units = std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return MLModelConfigurationUtils::defaultConfiguration(units);
}
