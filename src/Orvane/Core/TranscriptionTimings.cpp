#include "Orvane/Core/TranscriptionTimings.h"

#include "Orvane/Core/JSONFields.h"

void to_json(nlohmann::json &json, const TranscriptionTimings &timings)
{
    json = nlohmann::json::object();
#define ORVANE_WRITE(field) json[#field] = timings.field;
    ORVANE_TIMING_FIELDS(ORVANE_WRITE)
#undef ORVANE_WRITE
}

void from_json(const nlohmann::json &json, TranscriptionTimings &timings)
{
#define ORVANE_READ(field) JSONFields::read(json, #field, timings.field);
    ORVANE_TIMING_FIELDS(ORVANE_READ)
#undef ORVANE_READ
}
