#pragma once

#include "Platform/ML/MLModelDescription.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What one of Lumora's programs runs on, stated beside the program in
// "<Program>.shapes": its sizes with their bounds, and the tensors and the
// input and output features it takes, each an element type and a shape made
// of those sizes. Some sizes are integer parameters that a model's
// description gives (the program reads them as attributes); the others
// follow from the tensors' shapes. A model fits the program only when every
// size lies within its bounds and every tensor and feature is exactly what
// the sizes give, so that what a model folder may hold, and so what is read
// and run, follows from its sizes.
//
// The text holds a statement a line; "#" starts a comment:
//   size NAME LEAST MOST                       a size that the shapes give
//   parameter NAME LEAST MOST [divides NAME]   a size that the description gives
//   tensor NAME TYPE [DIMENSION, ...]
//   input NAME TYPE [DIMENSION, ...]
//   output NAME TYPE [DIMENSION, ...]
//   working NAME TYPE [DIMENSION, ...]
// TYPE is float16, float32, float64 or int32. A dimension is a product of
// whole numbers and sizes ("2*layers*width"), with "+ N" or "- N" after it
// where it needs one ("layers - 1"). A size is named before it is used.
//
// A "working" statement names what a run of the program holds besides its
// tensors and features: the largest buffers one of its steps makes (an
// attention's scores over every head, a convolution's output), so that the
// memory a run takes follows from the sizes as its tensors' does.
class MLProgramShapes
{
public:
    // Throws std::invalid_argument naming the line that is wrong, or the
    // size that no shape gives on its own.
    static MLProgramShapes parse(const std::string &text);

    // What a model's declaration gives the statement: its sizes, each by its
    // name in the statement (parameters and the sizes the shapes give), and
    // the bytes its tensors take together.
    struct Fit
    {
        std::map<std::string, std::int64_t> sizes;
        std::uint64_t tensorBytes = 0;
        // The bytes of the working statements together.
        std::uint64_t workingBytes = 0;
    };

    // Checks a model's declaration (its parameters, its tensors and its
    // features) against the statement and returns what it gives; throws
    // std::runtime_error saying, in one line, what does not fit.
    Fit check(const std::map<std::string, std::int64_t> &parameters,
                        const std::map<std::string, MLFeatureDescription> &tensors,
                        const MLModelDescription &description) const;

    std::size_t tensorCount() const { return m_tensors.size(); }

private:
    // factor × the product of the sizes + offset
    struct Dimension
    {
        std::int64_t factor = 1;
        std::vector<std::size_t> sizes;
        std::int64_t offset = 0;
    };
    struct Shaped
    {
        std::string name;
        MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
        std::vector<Dimension> shape;
    };
    struct Size
    {
        std::string name;
        std::int64_t least = 0;
        std::int64_t most = 0;
        bool isParameter = false;
        // The size this one divides.
        std::optional<std::size_t> divides;
    };

    std::optional<std::size_t> sizeNamed(const std::string &name) const;
    Dimension dimensionOf(const std::string &text) const;
    void checkEverySizeFollows() const;

    std::vector<Size> m_sizes;
    std::vector<Shaped> m_tensors;
    std::vector<Shaped> m_inputs;
    std::vector<Shaped> m_outputs;
    std::vector<Shaped> m_working;
};
