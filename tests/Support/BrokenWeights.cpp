#include "Support/BrokenWeights.h"

#include "Platform/ML/ModelFolder.h"

#include <algorithm>
#include <stdexcept>

namespace BrokenWeights {

void fill(const std::filesystem::path &folder, const std::string &tensor, float value)
{
    const ModelFolder::Contents contents = ModelFolder::read(folder);
    ModelFolder::Model model{contents.program, contents.parameters, contents.description, {}};
    bool found = false;
    for (const ModelFolder::Tensor &entry : contents.tensors) {
        MLMultiArray values(entry.shape, entry.dataType);
        ModelFolder::readTensor(contents, entry, values.dataPointer());
        if (entry.name == tensor) {
            if (entry.dataType == MLMultiArrayDataType::float32)
                std::fill_n(values.data<float>(), values.count(), value);
            else if (entry.dataType == MLMultiArrayDataType::float16)
                std::fill_n(values.data<Float16>(), values.count(), Float16(value));
            else
                throw std::invalid_argument(tensor + " in " + folder.string() + " holds no floating-point values");
            found = true;
        }
        model.tensors.emplace_back(entry.name, std::move(values));
    }
    if (!found)
        throw std::invalid_argument(folder.string() + " has no tensor " + tensor);
    ModelFolder::write(folder, model);
}

} // namespace BrokenWeights
