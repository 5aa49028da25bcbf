#pragma once

#include <cerrno>
#include <exception>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

// What mends a failure, as far as the code that met it can tell. Each error
// type that stands for a cause says it (CausedFailure); knownCauseOf() is the one
// place that reads a failure, and the failures it carries, for its cause, so
// that every caller from the file read up to the job decides alike.
enum class FailureCause {
    // Bytes read whole and refused (a shape, a field, an id, a parse), or
    // what lies where a file belongs (nothing, a link, a folder, a second
    // name, a file this user may not read): only a change of those files
    // mends it.
    content,
    // Memory could not be had: an allocation refused, a runtime's allocator
    // out of room, a model larger than the room there is now.
    memory,
    // A call of the system's failed for what may pass (a read error, too
    // many open files, no space), or a module of the program's could not be
    // opened for such a reason.
    system,
    // A remote service's answer, or its failure to give one.
    remote,
    // The work was asked to stop.
    cancelled,
};

// The cause's name, as the code says it ("content", "memory", ...).
const char *nameOf(FailureCause cause);
std::ostream &operator<<(std::ostream &stream, FailureCause cause);

// Whether the same attempt, with nothing changed, may succeed later: every
// cause but the content's and a stop.
constexpr bool isOfTheMoment(FailureCause cause)
{
    return cause != FailureCause::content && cause != FailureCause::cancelled;
}

// A failure that says its own cause. Error types derive from it beside their
// std::exception base.
class CausedFailure
{
public:
    virtual ~CausedFailure() = default;
    virtual FailureCause failureCause() const noexcept = 0;
    // The cause as the failure names it: none for a failure that says it
    // could not tell (a wrapper of a failure that named none); by default
    // failureCause(). knownCauseOf() reads this one.
    virtual std::optional<FailureCause> namedCause() const noexcept { return failureCause(); }
};

// A failure whose thrower names its cause: the content's unless it says
// otherwise. Error types with nothing more to carry derive from it.
class CausedError : public std::runtime_error, public CausedFailure
{
public:
    explicit CausedError(const std::string &what, FailureCause cause = FailureCause::content)
        : std::runtime_error(what), m_cause(cause)
    {
    }
    // A failure made of one that named no cause passes "none" on (nullopt).
    CausedError(const std::string &what, std::optional<FailureCause> cause) : std::runtime_error(what), m_cause(cause) {}
    // What a reader that cannot take "none" is told: the content's.
    // knownCauseOf() reads namedCause(), which keeps "none".
    FailureCause failureCause() const noexcept override { return m_cause.value_or(FailureCause::content); }
    std::optional<FailureCause> namedCause() const noexcept override { return m_cause; }

private:
    std::optional<FailureCause> m_cause;
};

// The cause of an errno. One that says what lies where a file belongs
// (nothing, a folder, a loop of links, a name too long, no permission, a
// name taken, not a plain file, larger than it may be, not a library) is the
// content's: only a change of the files mends it. Any other (too many open
// files, no memory, a read error, no space, a call interrupted) is the
// system's, of the moment. None (0) is the content's: a refusal of what was
// found.
constexpr FailureCause causeOfErrorNumber(int errorNumber) noexcept
{
    switch (errorNumber) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case EEXIST:
    case EINVAL:
    case EFBIG:
    case ENOEXEC:
    case ELIBBAD:
        return FailureCause::content;
    default:
        return FailureCause::system;
    }
}

// A look at a name (a stat, an open, a listing, a folder on the way) has
// three answers: something is there, nothing is there, or the look failed.
// Nothing is there only when the system says there is no such name (ENOENT)
// or that a name on the way is no folder (ENOTDIR). Any other failure leaves
// what lies there unknown: it is kept and looked at again, never taken for
// gone, so only this answer may lead to forgetting a row, leaving a track out
// or failing a job for good.
constexpr bool isNothingThere(int errorNumber) noexcept
{
    return errorNumber == ENOENT || errorNumber == ENOTDIR;
}
bool isNothingThere(const std::error_code &error) noexcept;

// The cause of a look that failed otherwise than with "nothing is there":
// never the content's, since nothing was found to refuse (a folder on the way
// that cannot be searched now may be searchable at the next look). Memory for
// ENOMEM, else the system's.
constexpr FailureCause causeOfFailedLook(int errorNumber) noexcept
{
    return errorNumber == ENOMEM ? FailureCause::memory : FailureCause::system;
}

// The failure's cause. A failure's own type speaks first (CausedFailure,
// std::bad_alloc, std::system_error, a JSON parse), unless it says only
// "content" and a failure it carries (std::nested_exception) says otherwise:
// a refusal made of a read error is the read error's. None when neither the
// failure nor what it carries says: "no cause" is an answer of its own, never
// taken for the system's nor the content's; every caller decides what it
// means at its place (tried a bounded few times, one label per track, ...).
std::optional<FailureCause> knownCauseOf(const std::exception &error);
std::optional<FailureCause> knownCauseOf(const std::exception_ptr &error);
