#pragma once

#include "Orvane/Core/DecodingCache.h"
#include "Orvane/Core/DecodingInputsType.h"
#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/DecodingResult.h"
#include "Orvane/Core/StageValue.h"
#include "Orvane/Core/Text/LogitsFiltering.h"
#include "Orvane/Core/Text/TokenSampling.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
#include "Orvane/Core/TranscriptionProgress.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Platform/ML/Float16.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Called with the progress of a window as its tokens are decoded; an answer
// of false asks the decoder to stop the window early, nothing or true lets it
// go on. It runs on a background thread, possibly after the window ended.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress &)>;

// The seven arrays of one decoder step.
struct TextDecoderMLMultiArrayInputType
{
    MLMultiArray inputIds;
    MLMultiArray cacheLength;
    MLMultiArray keyCache;
    MLMultiArray valueCache;
    MLMultiArray kvCacheUpdateMask;
    MLMultiArray encoderOutputEmbeds;
    MLMultiArray decoderKeyPaddingMask;
};

// What one decoder step produced: the logits and the step's cache entries
// (key and value updates, alignment weights when the model gives them).
struct TextDecoderMLMultiArrayOutputType
{
    std::optional<MLMultiArray> logits;
    std::optional<DecodingCache> cache;
};

// The text decoder stage: builds and prefills the decoder inputs, decodes a
// window's tokens step by step and detects the spoken language. The prompt
// building, the cache prefill and the cache writes are shared by every
// implementation and live here.
class TextDecoding
{
public:
    virtual ~TextDecoding() = default;

    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
    virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool multilingual) = 0;
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<std::int64_t> logitsSize() const = 0;
    virtual std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) = 0;
    virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<std::int64_t> windowSize() const = 0;
    virtual std::optional<std::int64_t> embedSize() const = 0;

    // One model step; nothing in the output without a loaded model.
    virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType &input) = 0;

    // Fresh inputs for the prompt: caches of E × S positions at zero, the
    // update mask open at position 0, every later position masked. Throws
    // prepareDecoderInputsFailed when a model dimension is unknown.
    virtual std::shared_ptr<DecodingInputsType> prepareDecoderInputs(const std::vector<std::int64_t> &prompt);
    // Builds the forced prompt from the options and, when the options allow
    // and a prefill model is loaded, fills the caches with its first
    // positions in one prediction. Answers the same inputs.
    virtual std::shared_ptr<DecodingInputsType> prefillDecoderInputs(std::shared_ptr<DecodingInputsType> decoderInputs,
                                                                     const std::optional<DecodingOptions> &options);
    // The prefill model's cache entries; nothing without a prefill model.
    virtual std::optional<DecodingCache> prefillKVCache(const MLMultiArray &task, const MLMultiArray &language);

    // Decodes one window (blocking; the caller's stop token is honoured
    // before every prediction).
    virtual DecodingResult decodeText(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                                      TokenSampling &sampler, const DecodingOptions &options,
                                      const TranscriptionCallback &callback) = 0;
    // One step on the start-of-transcript token, restricted to language tokens.
    virtual DecodingResult detectLanguage(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs,
                                          TokenSampling &sampler, const DecodingOptions &options, Float16 temperature) = 0;

    // Copies P positions of cache entries (half precision, [1, E, 1, P]) into
    // the caches ([1, E, 1, S]) from position `insertAtIndex` on. Throws
    // WhisperError::decodingFailed when the entries do not fit the caches.
    static void updateKVCache(MLMultiArray &keyTensor, const MLMultiArray &keySlice, MLMultiArray &valueTensor,
                              const MLMultiArray &valueSlice, std::int64_t insertAtIndex);
    // Writes one step's alignment row ([1, W]) into row insertAtIndex + 1 of
    // the alignment weights ([S, W]); a row outside them is not written.
    static void updateAlignmentWeights(MLMultiArray &alignmentTensor, const MLMultiArray &alignmentSlice,
                                       std::int64_t insertAtIndex);
};
