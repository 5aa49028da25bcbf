#include "Orvane/Core/TextDecoding.h"

#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/TextDecoderCachePrefillInput.h"
#include "Orvane/Utilities/BackgroundExecutor.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::optional<MLMultiArray> outputArray(const MLFeatureProvider &output, const char *name)
{
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

// The last `count` tokens of the list that are not special, in order.
std::vector<std::int64_t> lastPlainTokens(const std::vector<std::int64_t> &tokens, std::size_t count, std::int64_t specialTokenBegin)
{
    const std::size_t from = tokens.size() > count ? tokens.size() - count : 0;
    std::vector<std::int64_t> kept;
    for (std::size_t i = from; i < tokens.size(); ++i)
        if (tokens[i] < specialTokenBegin)
            kept.push_back(tokens[i]);
    return kept;
}

bool fitsCache(const MLMultiArray &tensor, const MLMultiArray &slice, std::int64_t insertAtIndex)
{
    if (tensor.shape().size() != 4 || slice.shape().size() != 4)
        return false;
    if (tensor.dataType() != MLMultiArrayDataType::float16 || slice.dataType() != MLMultiArrayDataType::float16)
        return false;
    return insertAtIndex >= 0 && slice.shape()[1] >= tensor.shape()[1] && insertAtIndex + slice.shape()[3] <= tensor.shape()[3];
}

// Copies the positions of embedding rows [from, to).
void copyRows(MLMultiArray &keyTensor, const MLMultiArray &keySlice, MLMultiArray &valueTensor, const MLMultiArray &valueSlice,
              std::int64_t insertAtIndex, std::int64_t from, std::int64_t to)
{
    const std::int64_t positions = keySlice.shape()[3];
    const std::int64_t sliceStride1 = keySlice.strides()[1], sliceStride3 = keySlice.strides()[3];
    const std::int64_t keyStride1 = keyTensor.strides()[1], keyStride3 = keyTensor.strides()[3];
    const std::int64_t valueStride1 = valueTensor.strides()[1], valueStride3 = valueTensor.strides()[3];
    std::uint16_t *keys = keyTensor.data<std::uint16_t>();
    std::uint16_t *values = valueTensor.data<std::uint16_t>();
    const std::uint16_t *keyUpdates = keySlice.data<std::uint16_t>();
    const std::uint16_t *valueUpdates = valueSlice.data<std::uint16_t>();
    for (std::int64_t e = from; e < to; ++e)
        for (std::int64_t p = 0; p < positions; ++p) {
            const std::int64_t source = e * sliceStride1 + p * sliceStride3;
            keys[e * keyStride1 + (insertAtIndex + p) * keyStride3] = keyUpdates[source];
            values[e * valueStride1 + (insertAtIndex + p) * valueStride3] = valueUpdates[source];
        }
}

// Rows handed out in blocks to the calling thread and the engine's
// executor. The caller takes blocks itself until none is left and then
// waits only for blocks a worker has already taken, so the copy finishes
// even when no worker is free.
struct RowSplit
{
    std::int64_t rows = 0;
    std::int64_t blockRows = 0;
    std::atomic<std::int64_t> nextBlock{0};
    std::mutex lock; // guards pending
    std::condition_variable finished;
    std::int64_t pending = 0;

    template<typename Copy>
    void work(const Copy &copy)
    {
        for (;;) {
            // Counted before taking a block, so that a block is never in
            // hand without being counted.
            {
                std::lock_guard guard(lock);
                ++pending;
            }
            const std::int64_t from = nextBlock.fetch_add(1) * blockRows;
            if (from < rows)
                copy(from, std::min(rows, from + blockRows));
            std::lock_guard guard(lock);
            if (--pending == 0)
                finished.notify_all();
            if (from >= rows)
                return;
        }
    }
};

} // namespace

std::shared_ptr<DecodingInputsType> TextDecoding::prepareDecoderInputs(const std::vector<std::int64_t> &prompt)
{
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to determine kvCacheEmbedDim");
    const auto sequenceLength = kvCacheMaxSequenceLength();
    if (!sequenceLength)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to determine kvCacheMaxSequenceLength");
    const auto encoderFrames = windowSize();
    if (!encoderFrames)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to determine encoderOutputDim");
    const std::int64_t e = *embedDim, s = *sequenceLength, w = *encoderFrames;
    using MLMultiArrayExtensions::make;
    const auto half = MLMultiArrayDataType::float16;
    MLMultiArray updateMask = make({1, s}, MLMultiArrayDataType::int32, std::int32_t(0));
    MLMultiArray paddingMask = make({1, s}, half, Float16(-10000.0f));
    if (s > 0) {
        updateMask.setValue(0, 1);
        paddingMask.setValue(0, 0);
    }
    return std::make_shared<DecodingInputs>(prompt, make({1}, MLMultiArrayDataType::int32, std::int32_t(0)),
                                            make({1}, MLMultiArrayDataType::int32, std::int32_t(0)),
                                            make({1, e, 1, s}, half, Float16(0.0f)), make({1, e, 1, s}, half, Float16(0.0f)),
                                            make({s, w}, half, Float16(0.0f)), updateMask, paddingMask,
                                            make({1, e, 1, s}, half), make({1, e, 1, s}, half));
}

std::shared_ptr<DecodingInputsType> TextDecoding::prefillDecoderInputs(std::shared_ptr<DecodingInputsType> decoderInputs,
                                                                       const std::optional<DecodingOptions> &options)
{
    const std::shared_ptr<const WhisperTokenizer> tokens = tokenizer();
    if (!tokens)
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    auto *inputs = dynamic_cast<DecodingInputs *>(decoderInputs.get());
    if (!inputs)
        throw WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to cast decoderInputs to DecodingInputs");
    const SpecialTokens &special = tokens->specialTokens();

    std::vector<std::int64_t> prompt{special.startOfTranscriptToken};
    std::int64_t languageToken = special.englishToken;
    std::int64_t taskToken = special.transcribeToken;
    if (options) {
        if (isModelMultilingual()) {
            languageToken = tokens->convertTokenToId("<|" + options->language.value_or("en") + "|>").value_or(special.englishToken);
            prompt.push_back(languageToken);
            const char *taskText = options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            taskToken = tokens->convertTokenToId(taskText).value_or(special.transcribeToken);
            prompt.push_back(taskToken);
        }
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        if (options->promptTokens) {
            std::vector<std::int64_t> previous{special.startOfPreviousToken};
            for (std::int64_t token : lastPlainTokens(*options->promptTokens, 111, special.specialTokenBegin))
                previous.push_back(token);
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options->prefixTokens)
            for (std::int64_t token : lastPlainTokens(*options->prefixTokens, 112, special.specialTokenBegin))
                prompt.push_back(token);
    }
    inputs->setInitialPrompt(prompt);

    const bool prefillCache = options && options->usePrefillCache && prefillData() && !options->promptTokens;
    if (prefillCache) {
        const MLMultiArray task = MLMultiArrayExtensions::from({taskToken == special.transcribeToken ? 0 : 1});
        const MLMultiArray language = MLMultiArrayExtensions::from({languageToken});
        const std::optional<DecodingCache> cache = prefillKVCache(task, language);
        if (!cache) {
            Logging::error("Unable to prefill cache");
            return decoderInputs;
        }
        const auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
        const std::int64_t insertAt = start == prompt.end() ? 0 : std::int64_t(start - prompt.begin());
        const MLMultiArray &keys = *cache->keyCache;
        const MLMultiArray &values = *cache->valueCache;
        const std::int64_t positions = keys.shape().size() == 4 ? keys.shape()[3] : -1;
        // The masks open position n after the n prefilled ones, so n must leave one free.
        if (positions < 0 || values.shape() != keys.shape() || positions >= inputs->kvCacheUpdateMask().count())
            throw WhisperError(WhisperError::Kind::prefillFailed, "Invalid model output");
        inputs->prefillKeyCache() = keys;
        inputs->prefillValueCache() = values;
        updateKVCache(inputs->keyCache(), keys, inputs->valueCache(), values, insertAt);
        MLMultiArray(inputs->cacheLength()).setValue(0, double(positions));
        for (std::int64_t i = 0; i <= positions; ++i) {
            inputs->kvCacheUpdateMask().setValue(i, 0);
            inputs->decoderKeyPaddingMask().setValue(i, 0);
        }
        inputs->kvCacheUpdateMask().setValue(positions, 1);
    } else if (inputs->kvCacheUpdateMask().count() > 0) {
        inputs->kvCacheUpdateMask().setValue(0, 1);
        inputs->decoderKeyPaddingMask().setValue(0, 0);
    }
    return decoderInputs;
}

std::optional<DecodingCache> TextDecoding::prefillKVCache(const MLMultiArray &task, const MLMultiArray &language)
{
    const std::shared_ptr<WhisperMLModel> prefill = prefillData();
    const std::shared_ptr<MLModel> model = prefill ? prefill->model() : nullptr;
    if (!model)
        return std::nullopt;
    TaskCancellation::checkCancellation();
    const auto output = WhisperMLModel::prediction(*model, TextDecoderCachePrefillInput(task, language));
    auto keys = outputArray(*output, "key_cache_prefill");
    auto values = outputArray(*output, "value_cache_prefill");
    if (!keys || !values)
        throw WhisperError(WhisperError::Kind::prefillFailed, "Invalid model output");
    return DecodingCache{std::move(keys), std::move(values), std::nullopt};
}

void TextDecoding::updateKVCache(MLMultiArray &keyTensor, const MLMultiArray &keySlice, MLMultiArray &valueTensor,
                                 const MLMultiArray &valueSlice, std::int64_t insertAtIndex)
{
    if (!fitsCache(keyTensor, keySlice, insertAtIndex) || !fitsCache(valueTensor, valueSlice, insertAtIndex)
        || valueSlice.shape() != keySlice.shape() || valueSlice.strides() != keySlice.strides()
        || valueTensor.shape()[1] != keyTensor.shape()[1])
        throw WhisperError(WhisperError::Kind::decodingFailed, "Cache update does not fit the key/value cache");
    const std::int64_t rows = keyTensor.shape()[1];
    const auto copy = [&](std::int64_t from, std::int64_t to) {
        copyRows(keyTensor, keySlice, valueTensor, valueSlice, insertAtIndex, from, to);
    };
    // A step writes one position: a plain loop over the rows costs less than
    // handing work to other threads. Only the prefill's several positions
    // are split between threads.
    constexpr int workers = 3;
    if (keySlice.shape()[3] <= 1 || rows < 4 * workers) {
        copy(0, rows);
        return;
    }
    auto split = std::make_shared<RowSplit>();
    split->rows = rows;
    split->blockRows = (rows + 4 * workers - 1) / (4 * workers);
    // The workers hold the arrays (shared storage) so a late one never
    // touches freed memory; it finds no block left and returns.
    for (int i = 0; i < workers; ++i)
        BackgroundExecutor::shared().run([split, keyTensor, keySlice, valueTensor, valueSlice, insertAtIndex]() mutable {
            split->work([&](std::int64_t from, std::int64_t to) {
                copyRows(keyTensor, keySlice, valueTensor, valueSlice, insertAtIndex, from, to);
            });
        });
    split->work(copy);
    std::unique_lock guard(split->lock);
    split->finished.wait(guard, [&] { return split->pending == 0; });
}

void TextDecoding::updateAlignmentWeights(MLMultiArray &alignmentTensor, const MLMultiArray &alignmentSlice,
                                          std::int64_t insertAtIndex)
{
    if (alignmentTensor.shape().size() != 2 || alignmentSlice.shape().size() != 2)
        return;
    const std::int64_t row = insertAtIndex + 1;
    if (row < 0 || row >= alignmentTensor.shape()[0])
        return;
    const std::int64_t width = std::min(alignmentTensor.shape()[1], alignmentSlice.shape()[1]);
    const std::int64_t stride0 = alignmentTensor.strides()[0], stride1 = alignmentTensor.strides()[1];
    const std::int64_t sliceStride1 = alignmentSlice.strides()[1];
    if (alignmentTensor.dataType() == alignmentSlice.dataType() && alignmentTensor.dataType() == MLMultiArrayDataType::float16) {
        Float16 *target = alignmentTensor.data<Float16>();
        const Float16 *source = alignmentSlice.data<Float16>();
        for (std::int64_t i = 0; i < width; ++i)
            target[row * stride0 + i * stride1] = source[i * sliceStride1];
        return;
    }
    for (std::int64_t i = 0; i < width; ++i)
        alignmentTensor.setValueAtOffset(row * stride0 + i * stride1, alignmentSlice.valueAtOffset(i * sliceStride1));
}
