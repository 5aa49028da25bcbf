#pragma once

#include "Platform/Core/FailureCause.h"

#include <stdexcept>

// A failure to load, run or write a model, with the runtime's own words.
class MLModelError : public std::runtime_error, public CausedFailure
{
public:
    enum class Kind {
        failure,
        // The folder holds a model in the former form, an archive that
        // carries a program of its own, which Lumora does not run: the model
        // must be converted again.
        formerForm,
        // The model needs more memory than the process can have now: it may
        // load later, once memory is freed.
        tooLarge,
        // A file or folder of the model is missing, a link, or no plain file
        // (a folder being copied in, replaced or tampered with): nothing of
        // it was read, and it may load once the folder is whole again.
        unreachable,
    };

    explicit MLModelError(const std::string &what, Kind kind = Kind::failure) : std::runtime_error(what), m_kind(kind) {}

    Kind kind() const { return m_kind; }
    // A model too large for the room there is now is memory's; every other
    // refusal is of what the folder holds, unless a failure it carries says
    // otherwise (see knownCauseOf()).
    FailureCause failureCause() const noexcept override
    {
        return m_kind == Kind::tooLarge ? FailureCause::memory : FailureCause::content;
    }

private:
    Kind m_kind;
};
