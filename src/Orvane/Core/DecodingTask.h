#pragma once

#include <array>
#include <string>

// The model's task: transcription or translation.
enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks{DecodingTask::transcribe, DecodingTask::translate};

inline std::string description(DecodingTask task)
{
    return task == DecodingTask::transcribe ? "transcribe" : "translate";
}
