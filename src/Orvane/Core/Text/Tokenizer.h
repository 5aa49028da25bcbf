#pragma once

#include "Platform/Core/FailureCause.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A tokenizer file that cannot be used: unreadable, malformed, or naming a
// component this tokenizer does not implement (the message names it).
// A refusal of what was read, unless it carries a failure of the read's.
class TokenizerError : public std::runtime_error, public CausedFailure
{
public:
    using std::runtime_error::runtime_error;
    FailureCause failureCause() const noexcept override { return FailureCause::content; }
};

// A text tokenizer over a fixed vocabulary. Every operation is read-only and
// may run from several threads at once.
class Tokenizer
{
public:
    virtual ~Tokenizer() = default;

    // Token ids of the text, with the tokenizer's own post-processing (the
    // control tokens its configuration adds).
    virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
    // The text of the ids, control tokens kept; bytes that do not form UTF-8
    // (an id sequence that ends inside a character) come out as U+FFFD.
    virtual std::string decode(const std::vector<std::int64_t> &ids) const = 0;
    // Nothing for a token text outside the vocabulary.
    virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
    // Nothing for an id outside the vocabulary.
    virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
};
