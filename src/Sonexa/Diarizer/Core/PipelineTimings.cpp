#include "Sonexa/Diarizer/Core/PipelineTimings.h"

#include <array>
#include <utility>

namespace {

std::array<std::pair<const char *, double>, 6> stages(const PipelineTimings &t)
{
    return {{{"Model Compilation", t.modelCompilationSeconds},
             {"Audio Loading", t.audioLoadingSeconds},
             {"Segmentation", t.segmentationSeconds},
             {"Embedding Extraction", t.embeddingExtractionSeconds},
             {"Speaker Clustering", t.speakerClusteringSeconds},
             {"Post Processing", t.postProcessingSeconds}}};
}

} // namespace

PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation), audioLoadingSeconds(audioLoading), segmentationSeconds(segmentation),
      embeddingExtractionSeconds(embeddingExtraction), speakerClusteringSeconds(speakerClustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + embeddingExtraction + speakerClustering),
      totalProcessingSeconds(modelCompilation + audioLoading + segmentation + embeddingExtraction + speakerClustering +
                             postProcessing)
{
}

std::map<std::string, double> PipelineTimings::stagePercentages() const
{
    std::map<std::string, double> percentages;
    if (!(totalProcessingSeconds > 0))
        return percentages;
    for (const auto &[name, seconds] : stages(*this))
        percentages[name] = seconds / totalProcessingSeconds * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const
{
    const auto all = stages(*this);
    auto best = all.begin();
    for (auto stage = all.begin(); stage != all.end(); ++stage)
        if (stage->second > best->second)
            best = stage;
    return best->first;
}

void to_json(nlohmann::ordered_json &json, const PipelineTimings &t)
{
    json = nlohmann::ordered_json{{"modelCompilationSeconds", t.modelCompilationSeconds},
                                  {"audioLoadingSeconds", t.audioLoadingSeconds},
                                  {"segmentationSeconds", t.segmentationSeconds},
                                  {"embeddingExtractionSeconds", t.embeddingExtractionSeconds},
                                  {"speakerClusteringSeconds", t.speakerClusteringSeconds},
                                  {"postProcessingSeconds", t.postProcessingSeconds},
                                  {"totalInferenceSeconds", t.totalInferenceSeconds},
                                  {"totalProcessingSeconds", t.totalProcessingSeconds}};
}

void from_json(const nlohmann::ordered_json &json, PipelineTimings &t)
{
    json.at("modelCompilationSeconds").get_to(t.modelCompilationSeconds);
    json.at("audioLoadingSeconds").get_to(t.audioLoadingSeconds);
    json.at("segmentationSeconds").get_to(t.segmentationSeconds);
    json.at("embeddingExtractionSeconds").get_to(t.embeddingExtractionSeconds);
    json.at("speakerClusteringSeconds").get_to(t.speakerClusteringSeconds);
    json.at("postProcessingSeconds").get_to(t.postProcessingSeconds);
    json.at("totalInferenceSeconds").get_to(t.totalInferenceSeconds);
    json.at("totalProcessingSeconds").get_to(t.totalProcessingSeconds);
}
