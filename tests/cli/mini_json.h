/*
 * Reads text as a single JSON value and rejects any text that does not parse as exactly one, so a
 * test can hold the tool's --json output to the grammar. JsonReader::Parse drives a recursive
 * descent: Value looks at the first character and reads an object, array, string, literal or
 * number, calling itself for members and items. Take and Space move one shared cursor, m_pos, past
 * whitespace, and every reader advances that cursor only past what it consumed. The result is a
 * JsonValue tree whose accessors throw when a test asks for the wrong kind, key or index.
 */
#pragma once
// Just enough of a JSON reader to hold the tool's --json output to the grammar: a text that does
// not parse as exactly one value yields nothing.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Arrays and objects are held through shared_ptr so that a JsonValue can contain JsonValues, and a
// copied value shares its container with the original. The accessors use std::get, so asking for
// the wrong kind throws std::bad_variant_access.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    bool IsBool() const { return std::holds_alternative<bool>(v); }
    bool IsNumber() const { return std::holds_alternative<double>(v); }
    bool IsString() const { return std::holds_alternative<std::string>(v); }
    bool IsArray() const { return std::holds_alternative<std::shared_ptr<Array>>(v); }
    bool IsObject() const { return std::holds_alternative<std::shared_ptr<Object>>(v); }
    bool Bool() const { return std::get<bool>(v); }
    double Number() const { return std::get<double>(v); }
    const std::string& String() const { return std::get<std::string>(v); }
    const Array& Items() const { return *std::get<std::shared_ptr<Array>>(v); }
    const Object& Members() const { return *std::get<std::shared_ptr<Object>>(v); }
    // Unlike operator[], Has gives false for a value that is no object instead of throwing.
    bool Has(const std::string& key) const { return IsObject() && Members().count(key) != 0; }
    // Throws std::out_of_range for a missing key, which fails the test that asked.
    const JsonValue& operator[](const std::string& key) const { return Members().at(key); }
    // An index past the end throws std::out_of_range, as a missing key does.
    const JsonValue& operator[](std::size_t index) const { return Items().at(index); }
};

class JsonReader {
public:
    // Trailing whitespace is allowed and anything else after the value is not: "  [1]  " gives the
    // array, "[1] x" gives nullopt.
    static std::optional<JsonValue> Parse(const std::string& text)
    {
        JsonReader reader(text);
        JsonValue value;
        if (!reader.Value(value))
            return std::nullopt;
        reader.Space();
        if (reader.m_pos != text.size())
            return std::nullopt;
        return value;
    }

private:
    // m_text is a reference, so the text must outlive the reader; Parse keeps the reader local to
    // the call.
    explicit JsonReader(const std::string& text) : m_text(text) {}

    void Space()
    {
        while (m_pos < m_text.size()
               && (m_text[m_pos] == ' ' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r' || m_text[m_pos] == '\t'))
            ++m_pos;
    }
    // Take skips whitespace before it matches, so its callers need not call Space.
    bool Take(char c)
    {
        Space();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Word matches at m_pos without skipping whitespace; Value calls Space before it tries a word.
    bool Word(const char* word)
    {
        const std::string w(word);
        if (m_text.compare(m_pos, w.size(), w) != 0)
            return false;
        m_pos += w.size();
        return true;
    }
    // An unescaped control character, an unknown escape or a missing closing quote fails the
    // string.
    bool Str(std::string& out)
    {
        if (!Take('"'))
            return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            const char e = m_text[m_pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                if (m_pos + 4 > m_text.size())
                    return false;
                const unsigned long code = std::strtoul(m_text.substr(m_pos, 4).c_str(), nullptr, 16);
                m_pos += 4;
                out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool Value(JsonValue& out)
    {
        Space();
        if (m_pos >= m_text.size())
            return false;
        const char c = m_text[m_pos];
        if (c == '{') {
            ++m_pos;
            auto object = std::make_shared<JsonValue::Object>();
            if (!Take('}')) {
                do {
                    std::string key;
                    JsonValue member;
                    // A duplicate key fails the whole parse rather than replacing the first
                    // member.
                    if (!Str(key) || !Take(':') || !Value(member) || object->count(key))
                        return false;
                    (*object)[key] = member;
                } while (Take(','));
                // After a trailing comma, Value fails on the closing brace, so {"a":1,} is
                // rejected; the array loop below works the same way.
                if (!Take('}'))
                    return false;
            }
            out.v = object;
            return true;
        }
        if (c == '[') {
            ++m_pos;
            auto array = std::make_shared<JsonValue::Array>();
            if (!Take(']')) {
                do {
                    JsonValue item;
                    if (!Value(item))
                        return false;
                    array->push_back(item);
                } while (Take(','));
                if (!Take(']'))
                    return false;
            }
            out.v = array;
            return true;
        }
        if (c == '"') {
            std::string s;
            if (!Str(s))
                return false;
            out.v = s;
            return true;
        }
        if (Word("null")) {
            out.v = nullptr;
            return true;
        }
        if (Word("true")) {
            out.v = true;
            return true;
        }
        if (Word("false")) {
            out.v = false;
            return true;
        }
        // A number is scanned as a run of number characters, and strtod must then consume all of
        // it: "1.5e3" gives 1500, while "1-2" is one run that strtod stops reading at the '-', so
        // it fails.
        const std::size_t start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '-')
            ++m_pos;
        const std::size_t digits = m_pos;
        while (m_pos < m_text.size() && std::string("0123456789.eE+-").find(m_text[m_pos]) != std::string::npos)
            ++m_pos;
        // Nothing after the optional minus, as in "-" or an unknown word, means there is no value
        // here.
        if (m_pos == digits)
            return false;
        char* end = nullptr;
        const std::string number = m_text.substr(start, m_pos - start);
        out.v = std::strtod(number.c_str(), &end);
        return end == number.c_str() + number.size();
    }

    const std::string& m_text;
    std::size_t m_pos = 0;
};
