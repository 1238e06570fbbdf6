#include "json_reader.h"

#include "text.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace web {

namespace {

// The text's characters as the parser takes them, one at a time, counting them: the parser
// tells its handler no position of its own but that of a syntax error.
class Counted {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Counted() = default;
    Counted(const char* at, std::size_t* read)
        : m_at(at)
        , m_read(read)
    {
    }
    reference operator*() const { return *m_at; }
    Counted& operator++()
    {
        ++m_at;
        ++*m_read;
        return *this;
    }
    Counted operator++(int)
    {
        Counted before = *this;
        ++*this;
        return before;
    }
    bool operator==(const Counted& other) const { return m_at == other.m_at; }
    bool operator!=(const Counted& other) const { return m_at != other.m_at; }

private:
    const char* m_at = nullptr;
    std::size_t* m_read = nullptr;
};

// The parser's events made into a value, as nlohmann's own builder does, with the rules
// applied as each container or key comes: a refusal stops the parser there.
class Builder {
public:
    Builder(const JsonRules& rules, JsonRead& out)
        : m_rules(rules)
        , m_out(out)
    {
    }

    bool null() { return Take(Json(nullptr)); }
    bool boolean(bool v) { return Take(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return Take(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return Take(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return Take(Json(v)); }
    bool string(Json::string_t& v) { return Take(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return Take(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return Open(Json::object()); }
    bool key(Json::string_t& k)
    {
        Json& object = *m_open.back();
        if (m_rules.keysOnce && object.contains(k))
            return Refuse(JsonFault::KeyTwice, "the key \"" + Excerpt(k) + "\" is given twice");
        m_slot = &object[std::move(k)];
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Json::array()); }
    bool end_array() { return Close(); }

    bool parse_error(std::size_t position, const std::string& lastToken, const Json::exception& e)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
        // without what comes before the words, and the text it quotes cut short.
        std::string why = e.what();
        if (why.rfind("[json.exception.", 0) == 0) {
            if (const auto end = why.find("] "); end != std::string::npos)
                why.erase(0, end + 2);
        }
        if (why.rfind("parse error", 0) == 0) {
            if (const auto colon = why.find(": "); colon != std::string::npos)
                why.erase(0, colon + 2);
        }
        if (const std::string shown = Excerpt(lastToken); shown.size() < lastToken.size()) {
            if (const auto at = why.find(lastToken); at != std::string::npos)
                why.replace(at, lastToken.size(), shown);
        }
        m_out.fault = JsonFault::Syntax;
        m_out.at = position;
        m_out.error = why.empty() ? "not valid JSON" : why;
        return false;
    }

    // How many bytes the parser has read; the counting iterator keeps it.
    std::size_t read = 0;

private:
    bool Take(Json&& v)
    {
        Put(std::move(v));
        return true;
    }
    // Places a value where the document, the open array or the key just read wants it.
    Json* Put(Json&& v)
    {
        if (m_open.empty()) {
            m_out.value = std::move(v);
            return &m_out.value;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *m_slot = std::move(v);
        return m_slot;
    }
    bool Open(Json&& container)
    {
        if (m_open.size() >= m_rules.maxDepth)
            return Refuse(JsonFault::TooDeep, "nested deeper than " + std::to_string(m_rules.maxDepth) + " levels");
        // An open container is never moved: nothing is added beside it in its parent until
        // it is closed, and an object's members stay where they are.
        m_open.push_back(Put(std::move(container)));
        return true;
    }
    bool Close()
    {
        m_open.pop_back();
        return true;
    }
    bool Refuse(JsonFault fault, std::string why)
    {
        m_out.fault = fault;
        m_out.at = read;
        m_out.error = std::move(why);
        return false;
    }

    const JsonRules& m_rules;
    JsonRead& m_out;
    std::vector<Json*> m_open; // the arrays and objects not yet closed, outermost first
    Json* m_slot = nullptr;    // where the value of the key just read goes
};

} // namespace

JsonRead ParseJson(std::string_view text, const JsonRules& rules)
{
    JsonRead out;
    Builder builder(rules, out);
    const Counted first(text.data(), &builder.read), last(text.data() + text.size(), &builder.read);
    if (!Json::sax_parse(first, last, &builder)) {
        out.value = nullptr; // what was built of a refused text is of no use
        if (out.fault == JsonFault::None) {
            out.fault = JsonFault::Syntax;
            out.error = "not valid JSON";
        }
        out.at = std::min(out.at, text.size()); // the parser counts the end of the text as a character
    }
    return out;
}

} // namespace web
