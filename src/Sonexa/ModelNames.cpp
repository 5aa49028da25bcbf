#include "Sonexa/ModelNames.h"

namespace ModelNames {

const std::set<std::string> &Diarizer::requiredModels()
{
    static const std::set<std::string> names{segmentationFile, embeddingFile};
    return names;
}

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string> &variant)
{
    switch (repo.value()) {
    case Repo::Case::diarizer:
        if (variant == "offline")
            return {};
        return Diarizer::requiredModels();
    }
    return {};
}

} // namespace ModelNames
