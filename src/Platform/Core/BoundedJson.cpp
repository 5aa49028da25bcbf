#include "Platform/Core/BoundedJson.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace BoundedJson {
namespace {

using nlohmann::json;

// The parser's own message, which quotes what it last read, kept to one
// short printable line whatever the text held.
std::string shownError(const std::string &message)
{
    constexpr std::size_t longest = 160;
    std::string text;
    for (const char c : message.substr(0, longest))
        text += static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?';
    return message.size() > longest ? text + "..." : text;
}

// Counts what the text holds as the parser reads it and builds the tree
// itself, through the library's public interface: each value the limits hold
// goes into the innermost open container, under the key read last when that
// is an object.
class BoundedBuilder final : public json::json_sax_t
{
public:
    BoundedBuilder(json &root, const Limits &limits) : m_root(root), m_limits(limits) {}

    bool null() override { return counted() && put(nullptr); }
    bool boolean(bool value) override { return counted() && put(value); }
    bool number_integer(number_integer_t value) override { return counted() && put(value); }
    bool number_unsigned(number_unsigned_t value) override { return counted() && put(value); }
    bool number_float(number_float_t value, const string_t &) override { return counted() && put(value); }
    bool string(string_t &value) override { return counted() && bounded(value) && put(std::move(value)); }
    bool binary(binary_t &value) override { return counted() && put(json::binary(std::move(value))); }
    bool key(string_t &name) override
    {
        bounded(name);
        m_key = std::move(name);
        return true;
    }
    bool start_object(std::size_t) override { return opened(Kind::object, json::object()); }
    bool end_object() override { return closed(); }
    bool start_array(std::size_t) override { return opened(Kind::list, json::array()); }
    bool end_array() override { return closed(); }
    bool parse_error(std::size_t, const std::string &, const json::exception &failure) override
    {
        throw Error(Error::Kind::syntax, shownError(failure.what()));
    }

private:
    enum class Kind { object, list };
    struct Container
    {
        Kind kind;
        std::string key;
        std::size_t most;
        std::size_t entries = 0;
        json *value = nullptr; // none when the tree leaves it out
    };

    // Puts a value where the parser is, and returns where it now lies.
    json *place(json &&value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json &container = *m_open.back().value;
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        json &slot = container[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(json &&value)
    {
        if (held())
            place(std::move(value));
        return true;
    }

    // Where the value read now lies: in an open container, under the key
    // read last or as a list's entry.
    std::optional<std::string> step() const
    {
        return m_open.back().kind == Kind::object ? std::optional(m_key) : std::nullopt;
    }

    // Whether the tree holds the value read now, and then the most entries
    // it may hold; never within a container left out.
    std::optional<std::size_t> held()
    {
        if (!m_open.empty() && !m_open.back().value)
            return std::nullopt;
        if (!m_limits.holds)
            return std::numeric_limits<std::size_t>::max();
        if (m_open.empty())
            return m_limits.holds(m_path);
        m_path.push_back(step());
        const std::optional<std::size_t> most = m_limits.holds(m_path);
        m_path.pop_back();
        return most;
    }

    bool counted()
    {
        if (m_open.empty())
            return true;
        Container &container = m_open.back();
        if (++container.entries > container.most)
            throw Error(Error::Kind::bound, container.key.empty() ? "it holds more entries than it may"
                                                           : "\"" + shown(container.key) + "\" holds more entries than it may");
        return true;
    }

    bool bounded(const std::string &text) const
    {
        if (text.size() > m_limits.longestString)
            throw Error(Error::Kind::bound, "it holds a text longer than it may");
        return true;
    }

    bool opened(Kind kind, json &&empty)
    {
        counted();
        const int depth = int(m_open.size()) + 1;
        if (depth > m_limits.deepest)
            throw Error(Error::Kind::bound, "it is nested too deeply");
        std::string key;
        if (!m_open.empty())
            key = m_open.back().kind == Kind::object ? m_key : m_open.back().key;
        std::size_t most = m_limits.mostEntries ? m_limits.mostEntries(depth, key) : 0;
        // A container's place in its parent stays put while it is open: its
        // parent takes no other entry until it closes. One left out has none.
        json *placed = nullptr;
        if (const std::optional<std::size_t> kept = held()) {
            most = std::min(most, *kept);
            placed = place(std::move(empty));
        }
        if (!m_open.empty())
            m_path.push_back(step());
        m_open.push_back({kind, std::move(key), most, 0, placed});
        return true;
    }

    bool closed()
    {
        m_open.pop_back();
        if (!m_open.empty())
            m_path.pop_back();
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

    json &m_root;
    const Limits &m_limits;
    std::vector<Container> m_open;
    Path m_path; // where the innermost open container lies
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
        throw Error(Error::Kind::syntax, shownError(failure.what()));
    }
    return root;
}

} // namespace BoundedJson
