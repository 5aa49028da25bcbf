#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

// Seconds spent in each stage of one diarization; coded as JSON under the field names.
struct PipelineTimings
{
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;  // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0; // all six stages

    PipelineTimings() = default;
    // Stores the six stages and computes both totals.
    PipelineTimings(double modelCompilation, double audioLoading, double segmentation, double embeddingExtraction,
                    double speakerClustering, double postProcessing);

    // Each stage's percent of the total, by stage name ("Model Compilation", ...); empty when the total is not above 0.
    std::map<std::string, double> stagePercentages() const;
    // The name of the longest stage; the earlier stage wins a tie.
    std::string bottleneckStage() const;

    friend bool operator==(const PipelineTimings &, const PipelineTimings &) = default;
};

void to_json(nlohmann::ordered_json &json, const PipelineTimings &timings);
void from_json(const nlohmann::ordered_json &json, PipelineTimings &timings);
