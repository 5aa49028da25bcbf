#include "Platform/ML/MLProgramShapes.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isName(const std::string &text)
{
    return !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::optional<std::int64_t> wholeNumber(const std::string &text)
{
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

// a × b, or none when it does not fit.
std::optional<std::int64_t> times(std::int64_t a, std::int64_t b)
{
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::nullopt;
    return product;
}

std::string shapeText(const std::vector<std::int64_t> &shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string kindOf(int list)
{
    static const char *kinds[] = {"tensor", "input", "output"};
    return kinds[list];
}

[[noreturn]] void misfit(const std::string &reason)
{
    throw std::runtime_error(reason);
}

} // namespace

std::optional<std::size_t> MLProgramShapes::sizeNamed(const std::string &name) const
{
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        if (m_sizes[i].name == name)
            return i;
    }
    return std::nullopt;
}

MLProgramShapes::Dimension MLProgramShapes::dimensionOf(const std::string &text) const
{
    std::string term = text;
    Dimension dimension;
    const auto sign = text.find_first_of("+-");
    if (sign != std::string::npos) {
        const std::optional<std::int64_t> offset = wholeNumber(trimmed(text.substr(sign + 1)));
        if (!offset)
            throw std::invalid_argument("\"" + text + "\" is not a dimension");
        dimension.offset = text[sign] == '-' ? -*offset : *offset;
        term = text.substr(0, sign);
    }
    std::istringstream factors(term + "*");
    std::string factor;
    while (std::getline(factors, factor, '*')) {
        factor = trimmed(factor);
        if (const std::optional<std::int64_t> number = wholeNumber(factor)) {
            dimension.factor *= *number;
        } else if (const std::optional<std::size_t> size = sizeNamed(factor)) {
            dimension.sizes.push_back(*size);
        } else {
            throw std::invalid_argument("\"" + text + "\" is not a dimension of whole numbers and sizes named before");
        }
    }
    return dimension;
}

MLProgramShapes MLProgramShapes::parse(const std::string &text)
{
    MLProgramShapes shapes;
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        try {
            std::istringstream words(line);
            std::string kind, name;
            words >> kind >> name;
            if (!isName(name) || !names.insert(kind + " " + name).second)
                throw std::invalid_argument("\"" + name + "\" is not a new name");
            if (kind == "size" || kind == "parameter") {
                std::string least, most, divides, divided, rest;
                words >> least >> most >> divides >> divided >> rest;
                Size size{name, wholeNumber(least).value_or(-1), wholeNumber(most).value_or(-1), kind == "parameter", {}};
                if (size.least < 0 || size.most < size.least)
                    throw std::invalid_argument("no bounds");
                if (!divides.empty()) {
                    if (divides != "divides" || !size.isParameter || !shapes.sizeNamed(divided) || !rest.empty())
                        throw std::invalid_argument("only \"divides\" and a size named before may follow a parameter's bounds");
                    size.divides = shapes.sizeNamed(divided);
                }
                if (shapes.sizeNamed(name))
                    throw std::invalid_argument("\"" + name + "\" is not a new name");
                shapes.m_sizes.push_back(std::move(size));
                continue;
            }
            std::vector<Shaped> *list = kind == "tensor" ? &shapes.m_tensors
                                        : kind == "input" ? &shapes.m_inputs
                                        : kind == "output" ? &shapes.m_outputs
                                        : kind == "working" ? &shapes.m_working
                                                            : nullptr;
            if (!list)
                throw std::invalid_argument("\"" + kind + "\" is not a statement");
            std::string type;
            words >> type;
            const std::optional<MLMultiArrayDataType> dataType = dataTypeNamed(type);
            std::string shape;
            std::getline(words, shape);
            shape = trimmed(shape);
            if (!dataType || shape.size() < 2 || shape.front() != '[' || shape.back() != ']')
                throw std::invalid_argument("an element type and a shape in brackets must follow the name");
            Shaped shaped{name, *dataType, {}};
            std::istringstream dimensions(shape.substr(1, shape.size() - 2));
            std::string dimension;
            while (std::getline(dimensions, dimension, ','))
                shaped.shape.push_back(shapes.dimensionOf(trimmed(dimension)));
            list->push_back(std::move(shaped));
        } catch (const std::invalid_argument &failure) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + failure.what());
        }
    }
    shapes.checkEverySizeFollows();
    return shapes;
}

// Every size that is not a parameter is bound from a dimension that it alone
// leaves open, once the sizes before have been bound.
void MLProgramShapes::checkEverySizeFollows() const
{
    std::vector<bool> bound(m_sizes.size());
    for (std::size_t i = 0; i < m_sizes.size(); ++i)
        bound[i] = m_sizes[i].isParameter;
    for (bool progress = true; progress;) {
        progress = false;
        for (const auto *list : {&m_tensors, &m_inputs, &m_outputs}) {
            for (const Shaped &shaped : *list) {
                for (const Dimension &dimension : shaped.shape) {
                    std::vector<std::size_t> open;
                    std::copy_if(dimension.sizes.begin(), dimension.sizes.end(), std::back_inserter(open),
                                 [&](std::size_t size) { return !bound[size]; });
                    if (open.size() == 1 && dimension.factor != 0) {
                        bound[open[0]] = true;
                        progress = true;
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        if (!bound[i])
            throw std::invalid_argument("no shape gives the size " + m_sizes[i].name + " on its own");
    }
}

MLProgramShapes::Fit MLProgramShapes::check(const std::map<std::string, std::int64_t> &parameters,
                                     const std::map<std::string, MLFeatureDescription> &tensors,
                                     const MLModelDescription &description) const
{
    std::vector<std::optional<std::int64_t>> values(m_sizes.size());
    // Each size is checked against its bounds as soon as it is known, so
    // that nothing is computed from a size outside them.
    const auto bind = [&](std::size_t size, std::int64_t value, const std::string &from) {
        const Size &bounds = m_sizes[size];
        if (value < bounds.least || value > bounds.most)
            misfit("its " + bounds.name + " is " + std::to_string(value) + (from.empty() ? "" : " (from " + from + ")") +
                   ", outside the " + std::to_string(bounds.least) + " to " + std::to_string(bounds.most) +
                   " that its program takes");
        values[size] = value;
    };

    for (const auto &[name, value] : parameters) {
        const std::optional<std::size_t> size = sizeNamed(name);
        if (!size || !m_sizes[*size].isParameter)
            misfit("its parameter " + name + " is not one its program takes");
        bind(*size, value, "");
    }
    for (const Size &size : m_sizes) {
        if (size.isParameter && !parameters.contains(size.name))
            misfit("its description gives no parameter " + size.name);
    }

    const std::map<std::string, MLFeatureDescription> *declared[] = {&tensors, &description.inputDescriptionsByName,
                                                                     &description.outputDescriptionsByName};
    const std::vector<Shaped> *stated[] = {&m_tensors, &m_inputs, &m_outputs};
    for (int list = 0; list < 3; ++list) {
        for (const Shaped &shaped : *stated[list]) {
            const auto found = declared[list]->find(shaped.name);
            if (found == declared[list]->end())
                misfit("it has no " + kindOf(list) + " " + shaped.name + ", which its program takes");
            if (found->second.shape.size() != shaped.shape.size())
                misfit(kindOf(list) + " " + shaped.name + " has " + std::to_string(found->second.shape.size()) +
                       " dimensions where its program takes " + std::to_string(shaped.shape.size()));
        }
        for (const auto &[name, feature] : *declared[list]) {
            const bool known = std::any_of(stated[list]->begin(), stated[list]->end(),
                                           [&](const Shaped &shaped) { return shaped.name == name; });
            if (!known)
                misfit("it has " + kindOf(list) + " " + name + ", which its program does not take");
        }
    }

    // The sizes the shapes give, each from the first dimension that it alone leaves open.
    for (bool progress = true; progress;) {
        progress = false;
        for (int list = 0; list < 3; ++list) {
            for (const Shaped &shaped : *stated[list]) {
                const std::vector<std::int64_t> &shape = declared[list]->at(shaped.name).shape;
                for (std::size_t axis = 0; axis < shaped.shape.size(); ++axis) {
                    const Dimension &dimension = shaped.shape[axis];
                    std::optional<std::size_t> open;
                    int openCount = 0;
                    std::int64_t product = dimension.factor;
                    for (const std::size_t size : dimension.sizes) {
                        if (values[size]) {
                            product = times(product, *values[size]).value_or(0);
                        } else {
                            open = size;
                            ++openCount;
                        }
                    }
                    if (openCount != 1 || product == 0)
                        continue;
                    const std::int64_t rest = shape[axis] - dimension.offset;
                    if (rest < 0 || rest % product != 0)
                        misfit(kindOf(list) + " " + shaped.name + " is " + shapeText(shape) + ", not a shape its program takes");
                    bind(*open, rest / product, kindOf(list) + " " + shaped.name);
                    progress = true;
                }
            }
        }
    }
    for (std::size_t size = 0; size < m_sizes.size(); ++size) {
        if (!values[size])
            misfit("its shapes do not give its " + m_sizes[size].name);
        if (m_sizes[size].divides) {
            const Size &whole = m_sizes[*m_sizes[size].divides];
            if (*values[*m_sizes[size].divides] % *values[size] != 0)
                misfit("its " + m_sizes[size].name + " (" + std::to_string(*values[size]) + ") does not divide its " +
                       whole.name + " (" + std::to_string(*values[*m_sizes[size].divides]) + ")");
        }
    }

    // The shape the sizes give a statement, and its bytes (none when they do
    // not fit in 64 bits).
    struct Sized
    {
        std::vector<std::int64_t> shape;
        std::optional<std::int64_t> bytes;
    };
    const auto sized = [&](const Shaped &shaped, const std::string &kind) {
        Sized result;
        std::optional<std::int64_t> elements = 1;
        for (const Dimension &dimension : shaped.shape) {
            std::optional<std::int64_t> value = dimension.factor;
            for (const std::size_t size : dimension.sizes)
                value = value ? times(*value, *values[size]) : std::nullopt;
            if (!value || *value + dimension.offset < 0)
                misfit("its sizes give " + kind + " " + shaped.name + " no shape");
            result.shape.push_back(*value + dimension.offset);
            elements = elements ? times(*elements, result.shape.back()) : std::nullopt;
        }
        result.bytes = elements ? times(*elements, std::int64_t(elementSize(shaped.dataType))) : std::nullopt;
        return result;
    };

    // Every shape exactly as the sizes give it; the tensors' bytes with them.
    Fit fit;
    for (int list = 0; list < 3; ++list) {
        for (const Shaped &shaped : *stated[list]) {
            const Sized expected = sized(shaped, kindOf(list));
            const MLFeatureDescription &found = declared[list]->at(shaped.name);
            if (found.dataType != shaped.dataType || found.shape != expected.shape)
                misfit(kindOf(list) + " " + shaped.name + " is " + dataTypeName(found.dataType) + " " + shapeText(found.shape) +
                       " where its program takes " + dataTypeName(shaped.dataType) + " " + shapeText(expected.shape));
            if (list == 0) {
                if (!expected.bytes)
                    misfit("tensor " + shaped.name + " is too large");
                fit.tensorBytes += std::uint64_t(*expected.bytes);
            }
        }
    }
    // The sizes' bounds keep every working buffer within 64 bits; the sum saturates all the same.
    for (const Shaped &shaped : m_working) {
        const std::optional<std::int64_t> bytes = sized(shaped, "working buffer").bytes;
        const std::uint64_t added = bytes ? std::uint64_t(*bytes) : std::numeric_limits<std::uint64_t>::max();
        fit.workingBytes = added > std::numeric_limits<std::uint64_t>::max() - fit.workingBytes
                               ? std::numeric_limits<std::uint64_t>::max()
                               : fit.workingBytes + added;
    }
    for (std::size_t size = 0; size < m_sizes.size(); ++size)
        fit.sizes.emplace(m_sizes[size].name, *values[size]);
    return fit;
}
