/*
 * Writes straight to the FILE as each call is made and keeps no tree. Each Begin, BeginObject,
 * BeginArray or BeginArrayObject must be matched by its End in order, because nothing checks the
 * nesting. The single flag m_first decides whether a comma goes before the next key or element.
 * Opening a container sets it, and writing a key or closing a container clears it.
 */
#pragma once
// Writes one flat-or-nested JSON object, keys in the order given.
#include <cstdint>
#include <cstdio>
#include <string>

class JsonWriter {
public:
    explicit JsonWriter(std::FILE* out) : m_out(out) {}
    void Begin() { Open('{'); }
    void End() { Close('}'); }
    void BeginObject(const char* key)
    {
        Key(key);
        Open('{');
    }
    void EndObject() { Close('}'); }
    void BeginArray(const char* key)
    {
        Key(key);
        Open('[');
    }
    // Array elements have no key, so only the comma comes before the '{'.
    void BeginArrayObject()
    {
        Comma();
        Open('{');
    }
    void EndArray() { Close(']'); }
    void String(const char* key, const std::string& value)
    {
        Key(key);
        Quoted(value);
    }
    void Number(const char* key, std::int64_t value)
    {
        Key(key);
        // The cast makes the argument match %lld on every platform.
        std::fprintf(m_out, "%lld", static_cast<long long>(value));
    }
    void Bool(const char* key, bool value)
    {
        Key(key);
        std::fputs(value ? "true" : "false", m_out);
    }
    void Null(const char* key)
    {
        Key(key);
        std::fputs("null", m_out);
    }
    // Ends the line and flushes but closes nothing, so End must come first.
    void Finish()
    {
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }

private:
    void Comma()
    {
        if (!m_first)
            std::fputc(',', m_out);
        m_first = false;
    }
    void Key(const char* key)
    {
        Comma();
        Quoted(key);
        std::fputc(':', m_out);
    }
    void Open(char c)
    {
        std::fputc(c, m_out);
        m_first = true;
    }
    void Close(char c)
    {
        std::fputc(c, m_out);
        m_first = false;
    }
    void Quoted(const std::string& text)
    {
        std::fputc('"', m_out);
        for (unsigned char c : text) {
            if (c == '"' || c == '\\')
                std::fprintf(m_out, "\\%c", c);
            else if (c < 0x20 || c >= 0x7F)
                std::fprintf(m_out, "\\u%04x", c);
            else
                std::fputc(c, m_out);
        }
        std::fputc('"', m_out);
    }
    std::FILE* m_out;
    // Starts true so the outermost object's first key gets no comma.
    bool m_first = true;
};
