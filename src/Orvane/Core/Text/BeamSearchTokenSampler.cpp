#include "Orvane/Core/Text/BeamSearchTokenSampler.h"

#include "Orvane/Utilities/WhisperError.h"

#include <sstream>

namespace {
std::string formatFloat(float value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}
} // namespace

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience)
    : beamSize(beamSize), eotToken(eotToken), patience(patience),
      maxCandidates(static_cast<std::int64_t>(static_cast<float>(beamSize) * patience))
{
    if (maxCandidates <= 0)
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Invalid beam size " + std::to_string(beamSize) + " or patience " + formatFloat(patience));
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<std::int64_t> &, const MLMultiArray &,
                                              const std::vector<float> &)
{
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<std::int64_t> &, const std::vector<float> &)
{
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: finalize(tokens:logProbs:)");
}
