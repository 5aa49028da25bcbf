#include "Platform/ML/BoundedJson.h"

#include <stdexcept>
#include <vector>

namespace BoundedJson {
namespace {

using nlohmann::json;

// Counts what the text holds as the parser reads it, and hands each event on
// to the library's own tree builder.
class BoundedBuilder
{
public:
    BoundedBuilder(json &root, const Limits &limits) : m_tree(root, true), m_limits(limits) {}

    bool null() { return counted() && m_tree.null(); }
    bool boolean(bool value) { return counted() && m_tree.boolean(value); }
    bool number_integer(json::number_integer_t value) { return counted() && m_tree.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return counted() && m_tree.number_unsigned(value); }
    bool number_float(json::number_float_t value, const std::string &text) { return counted() && m_tree.number_float(value, text); }
    bool string(std::string &value) { return counted() && bounded(value) && m_tree.string(value); }
    bool binary(json::binary_t &value) { return counted() && m_tree.binary(value); }
    bool key(std::string &name)
    {
        bounded(name);
        m_key = name;
        return m_tree.key(name);
    }
    bool start_object(std::size_t count) { return opened(Kind::object) && m_tree.start_object(count); }
    bool end_object() { return closed() && m_tree.end_object(); }
    bool start_array(std::size_t count) { return opened(Kind::list) && m_tree.start_array(count); }
    bool end_array() { return closed() && m_tree.end_array(); }
    template<typename Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &failure)
    {
        return m_tree.parse_error(position, token, failure);
    }

private:
    enum class Kind { object, list };
    struct Container
    {
        Kind kind;
        std::string key;
        std::size_t most;
        std::size_t entries = 0;
    };

    bool counted()
    {
        if (m_open.empty())
            return true;
        Container &container = m_open.back();
        if (++container.entries > container.most)
            throw std::runtime_error(container.key.empty() ? "it holds more entries than it may"
                                                           : "\"" + shown(container.key) + "\" holds more entries than it may");
        return true;
    }

    bool bounded(const std::string &text) const
    {
        if (text.size() > m_limits.longestString)
            throw std::runtime_error("it holds a text longer than it may");
        return true;
    }

    bool opened(Kind kind)
    {
        counted();
        const int depth = int(m_open.size()) + 1;
        if (depth > m_limits.deepest)
            throw std::runtime_error("it is nested too deeply");
        std::string key;
        if (!m_open.empty())
            key = m_open.back().kind == Kind::object ? m_key : m_open.back().key;
        const std::size_t most = m_limits.mostEntries ? m_limits.mostEntries(depth, key) : 0;
        m_open.push_back({kind, std::move(key), most});
        return true;
    }

    bool closed()
    {
        m_open.pop_back();
        return true;
    }

    // A key as it may appear in a message: short, and printable.
    static std::string shown(const std::string &key)
    {
        std::string text;
        for (const char c : key.substr(0, 64))
            text += static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?';
        return text;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_tree;
    const Limits &m_limits;
    std::vector<Container> m_open;
    std::string m_key;
};

} // namespace

json parse(const std::string &text, const Limits &limits)
{
    json root;
    BoundedBuilder builder(root, limits);
    try {
        json::sax_parse(text, &builder);
    } catch (const json::exception &failure) {
        throw std::runtime_error(failure.what());
    }
    return root;
}

} // namespace BoundedJson
