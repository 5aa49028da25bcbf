#pragma once

#include "Orvane/Core/TextDecoding.h"

#include <functional>
#include <memory>
#include <mutex>

class EarlyStopActor;
class LanguageLogitsFilter;

// The text decoder over the "TextDecoder" model: one autoregressive step
// per prediction, with the key/value cache kept outside the model in the
// decoder inputs. Its settings (tokenizer, prefill model, multilingual flag,
// extra filters) may be changed while no window decodes; several windows may
// decode at once, each with its own decoder inputs.
//
// Progress callbacks run on the report executor (the engine's low-priority
// executor unless the decoder is given another) and are never waited for; a
// callback that runs after the decoder is gone does nothing.
// The language filter is made once, under the decoder's lock, by the first
// detection.
class TextDecoder : public TextDecoding, public WhisperMLModel
{
public:
    // Runs one progress report, now or later, on a thread of its choice.
    using ReportExecutor = std::function<void(std::function<void()> report)>;

    // Without an executor, reports run on BackgroundExecutor::lowPriority().
    explicit TextDecoder(ReportExecutor reportExecutor = {});

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
    std::shared_ptr<WhisperMLModel> prefillData() const override;
    void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) override;
    bool isModelMultilingual() const override;
    void setIsModelMultilingual(bool multilingual) override;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const override;
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) override;

    // Read from the loaded model's declaration; nothing without a model.
    bool supportsWordTimestamps() const override;
    std::optional<std::int64_t> logitsSize() const override;
    std::optional<std::int64_t> kvCacheEmbedDim() const override;
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;
    std::optional<std::int64_t> windowSize() const override;
    std::optional<std::int64_t> embedSize() const override;

    // A model without the outputs "logits", "key_cache_updates" or
    // "value_cache_updates" is refused with modelsUnavailable and leaves the
    // current model in place.
    void loadModel(const ModelFolder::Inspection &checked, MLComputeUnits computeUnits, PrewarmMode mode) override;
    using WhisperMLModel::loadModel;
    // Drops the model, the prefill model and the language filter.
    void unloadModel() override;

    // Throws CancellationError before the model runs when the caller's stop
    // token asks to stop; the model's errors pass unchanged.
    std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType &input) override;

    // The window's token loop. It forces the prompt, filters and samples one
    // token per step up to min(sampleLength, 223) steps (and never past the
    // cache), and stops at end-of-text, at a first token below the
    // first-token threshold, or when a progress callback answered false
    // (not during the prompt). The result's `fallback` says whether the
    // window should be decoded again at the next temperature.
    DecodingResult decodeText(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                              TokenSampling &sampler, const DecodingOptions &options,
                              const TranscriptionCallback &callback) override;
    // A code outside the engine's language table gives "en" after an error line.
    DecodingResult detectLanguage(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                                  TokenSampling &sampler, const DecodingOptions &options, Float16 temperature) override;

    // The decoder's own filters, then suppress-blank, suppress-tokens and the
    // timestamp rules as the options ask.
    std::vector<std::shared_ptr<LogitsFiltering>> createLogitsFilters(const DecodingOptions &options, std::int64_t prefilledIndex,
                                                                      std::int64_t initialPromptIndex,
                                                                      const WhisperTokenizer &tokenizer) const;

    // Debug lines of the first positions of the inputs.
    void debugCaches(DecodingInputsType &decoderInputs, std::int64_t tokenIndex, std::int64_t prefillSize) const;

private:
    std::shared_ptr<LanguageLogitsFilter> languageFilter(const WhisperTokenizer &tokenizer, std::int64_t logitsDim);

    mutable std::mutex m_lock; // guards the fields below
    std::shared_ptr<const WhisperTokenizer> m_tokenizer;
    std::shared_ptr<WhisperMLModel> m_prefillData;
    bool m_isModelMultilingual = false;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> m_logitsFilters{std::vector<std::shared_ptr<LogitsFiltering>>()};
    // Made by the first detection, kept until the model is unloaded.
    std::shared_ptr<LanguageLogitsFilter> m_languageLogitsFilter;

    // Progress callbacks that run after the decoder is gone find this
    // expired and do nothing.
    const std::shared_ptr<EarlyStopActor> m_earlyStopActor;
    const ReportExecutor m_reportExecutor;
};
