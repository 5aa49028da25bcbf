#include "Sonexa/Diarizer/Clustering/Speaker.h"

#include "Sonexa/Diarizer/Clustering/SendableSpeaker.h"
#include "Sonexa/Diarizer/Clustering/SpeakerNumbers.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>

namespace {

// Too little signal to say anything about a voice.
bool isTooWeak(const std::vector<float> &embedding)
{
    return !(VDSPOperations::sumOfSquares(embedding) > 0.01f);
}

} // namespace

Speaker::Speaker(const std::vector<float> &embedding, Options options, const Clock &clock)
{
    const TimePoint now = clock.now();
    m_id = options.id ? std::move(*options.id) : Uuid::random().toString();
    name = options.name ? std::move(*options.name) : m_id;
    currentEmbedding = VDSPOperations::l2Normalize(embedding);
    duration = options.duration;
    createdAt = options.createdAt.value_or(now);
    updatedAt = options.updatedAt.value_or(now);
    isPermanent = options.isPermanent;
}

Speaker::Speaker(const std::vector<float> &embedding) : Speaker(embedding, Options{}) {}

void Speaker::updateMainEmbedding(float addedDuration, const std::vector<float> &embedding, Uuid segmentId,
                                  float alpha, const Clock &clock)
{
    if (isTooWeak(embedding))
        return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, clock.now()), clock);
    // The blend starts from the recomputed mean, not from the previous voiceprint.
    if (currentEmbedding.size() == normalized.size()) {
        for (std::size_t i = 0; i < normalized.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration += addedDuration;
    updatedAt = clock.now();
    updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding &rawEmbedding, const Clock &clock)
{
    if (isTooWeak(rawEmbedding.embedding()))
        return;
    if (rawEmbeddings.size() >= maxRawEmbeddings)
        rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(rawEmbedding);
    recalculateMainEmbedding(clock);
}

void Speaker::recalculateMainEmbedding(const Clock &clock)
{
    if (rawEmbeddings.empty())
        return;
    const std::size_t dimension = rawEmbeddings.front().embedding().size();
    if (dimension == 0)
        return;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const RawEmbedding &raw : rawEmbeddings) {
        const std::vector<float> &values = raw.embedding();
        if (values.size() != dimension)
            continue;
        VDSPOperations::add(sum.data(), values.data(), dimension);
        ++count;
    }
    for (float &value : sum)
        value /= float(count);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = clock.now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid &segmentId, const Clock &clock)
{
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding &raw) { return raw.segmentId() == segmentId; });
    if (found == rawEmbeddings.end())
        return std::nullopt;
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding(clock);
    return removed;
}

void Speaker::mergeWith(const Speaker &other, const std::optional<std::string> &newName, const Clock &clock)
{
    std::vector<RawEmbedding> history = rawEmbeddings;
    history.insert(history.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (history.size() > maxRawEmbeddings) {
        std::stable_sort(history.begin(), history.end(), [](const RawEmbedding &a, const RawEmbedding &b) {
            return a.timestamp() > b.timestamp();
        });
        history.erase(history.begin() + maxRawEmbeddings, history.end());
    }
    rawEmbeddings = std::move(history);
    duration += other.duration;
    if (newName)
        name = *newName;
    recalculateMainEmbedding(clock);
    updatedAt = clock.now();
    updateCount = saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const
{
    return SendableSpeaker(*this);
}

nlohmann::ordered_json Speaker::toJson() const
{
    nlohmann::ordered_json raw = nlohmann::ordered_json::array();
    for (const RawEmbedding &entry : rawEmbeddings)
        raw.push_back(entry.toJson());
    nlohmann::ordered_json json;
    json["id"] = m_id;
    json["name"] = name;
    json["currentEmbedding"] = currentEmbedding;
    json["duration"] = duration;
    json["createdAt"] = timeToJson(createdAt);
    json["updatedAt"] = timeToJson(updatedAt);
    json["updateCount"] = updateCount;
    json["rawEmbeddings"] = std::move(raw);
    json["isPermanent"] = isPermanent;
    return json;
}

Speaker Speaker::fromJson(const nlohmann::ordered_json &json)
{
    // Every key is read before the record is built, so a bad record yields nothing.
    auto id = json.at("id").get<std::string>();
    auto name = json.at("name").get<std::string>();
    auto currentEmbedding = json.at("currentEmbedding").get<std::vector<float>>();
    const auto duration = json.at("duration").get<float>();
    const auto createdAt = timeFromJson(json.at("createdAt"));
    const auto updatedAt = timeFromJson(json.at("updatedAt"));
    const auto updateCount = json.at("updateCount").get<std::int64_t>();
    std::vector<RawEmbedding> rawEmbeddings;
    for (const auto &entry : json.at("rawEmbeddings"))
        rawEmbeddings.push_back(RawEmbedding::fromJson(entry));
    const auto isPermanent = json.at("isPermanent").get<bool>();

    Speaker speaker({}, {.id = std::move(id), .name = std::move(name)});
    speaker.currentEmbedding = std::move(currentEmbedding);
    speaker.duration = duration;
    speaker.createdAt = createdAt;
    speaker.updatedAt = updatedAt;
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.isPermanent = isPermanent;
    return speaker;
}
