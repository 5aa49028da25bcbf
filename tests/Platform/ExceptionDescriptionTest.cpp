#include "Platform/Core/ExceptionDescription.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

// A caught failure becomes a reason a reader can act on: the standard
// library's failures that name only their kind or an internal step (memory
// that could not be had, a table too large to make, an empty optional) get a
// sentence, never the bare name; a failure that says something says it.
TEST(ExceptionDescriptionTest, LibraryFailuresAreSaidInWords)
{
    const auto reasonOf = [](auto fail) {
        try {
            fail();
        } catch (...) {
            return describeException(std::current_exception());
        }
        return std::string("no error");
    };
    struct Case
    {
        const char *what;
        std::string said;
    } const cases[] = {
        {"an allocation refused", reasonOf([] { throw std::bad_alloc(); })},
        {"an array too large", reasonOf([] {
             volatile std::size_t count = std::size_t(-1) / 2;
             std::vector<double> table(count);
         })},
        {"an empty optional", reasonOf([] { (void)std::optional<int>().value(); })},
        {"an index past the end", reasonOf([] { (void)std::vector<int>(3).at(5); })},
    };
    const std::string expected[] = {
        "it needed more memory than the process could have",
        "it needed a table larger than can be made",
        "an internal step failed (bad optional access)",
        "an internal step failed (vector::_M_range_check: __n (which is 5) >= this->size() (which is 3))",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].said, expected[i]) << cases[i].what;

    EXPECT_EQ(reasonOf([] { throw std::runtime_error("the hub answered 404\nfor tokenizer.json"); }),
              "the hub answered 404 for tokenizer.json");
    EXPECT_EQ(reasonOf([] { throw 7; }), "unknown error");
    EXPECT_EQ(describeException(nullptr), "");
}
