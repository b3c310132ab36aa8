#pragma once
// A small JSON reader for the tests of the client stand-in: it reads the stand-in's report lines
// back into values. Strict about syntax, so a malformed line fails the test that reads it.
#include <map>
#include <string>
#include <vector>

struct JSON_VALUE {
    enum TYPE { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    TYPE type = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;                          // STRING, UTF-8
    std::vector<JSON_VALUE> items;             // ARRAY
    std::map<std::string, JSON_VALUE> fields;  // OBJECT

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // The field `key` of an object; a null value when it is missing.
    const JSON_VALUE& operator[](const std::string& key) const;
    bool is_null() const { return type == NUL; }
};

// Reads one complete JSON text (surrounding blanks allowed). Returns false when it is malformed.
bool parse_json(const std::string& text, JSON_VALUE& out);
