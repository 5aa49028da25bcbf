#pragma once

#include "Orvane/Core/ModelInput.h"

// The input of "TextDecoderContextPrefill": the task and language token ids.
class TextDecoderCachePrefillInput : public ModelInput<2>
{
public:
    TextDecoderCachePrefillInput(MLMultiArray task, MLMultiArray language) : ModelInput({"task", "language"}, {std::move(task), std::move(language)}) {}
    const MLMultiArray &task() const { return array(0); }
    void setTask(MLMultiArray value) { array(0) = std::move(value); }
    const MLMultiArray &language() const { return array(1); }
    void setLanguage(MLMultiArray value) { array(1) = std::move(value); }
};
