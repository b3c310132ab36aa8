#pragma once
// How the admin tools show text taken from a log: bytes that would hide what follows them or
// break the output (NUL and other control bytes, invalid UTF-8) as "\xNN", and a line longer than
// a bound cut at that bound with its full length named. Pure functions, any thread.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Bytes of a line shown before it is cut.
constexpr size_t SHOWN_LINE_BYTES = 400;

// `text` made safe to print (tabs are kept) and cut after `limit` bytes at a character's
// boundary, ending in "... (N bytes)" when cut. The result is valid UTF-8.
std::string shown_text(std::string_view text, size_t limit = SHOWN_LINE_BYTES);

// `text` with &, <, > and " written as HTML entities, for element text and attribute values.
std::string html_escape(std::string_view text);

// Where an admin reads a document section that a diagnosis names ("docs/endings.md#premature-
// shutdown"): the same file and section in `docs_dir`, the directory of the installed documents.
std::string document_location(const std::string& doc, const std::string& docs_dir);

// A set of texts to look for in many lines: a table of their first four bytes lets most lines
// pass after one look at each position. Every text has at least four bytes.
class TEXT_SET {
  public:
    explicit TEXT_SET(std::initializer_list<std::string_view> texts)
        : TEXT_SET(std::vector<std::string_view>(texts)) {}
    explicit TEXT_SET(std::vector<std::string_view> texts);
    // True when one of the texts may occur in `s` (never false when one does).
    bool may_hold(std::string_view s) const;
    // True when one of the texts occurs in `s`.
    bool holds(std::string_view s) const;

  private:
    std::vector<std::string_view> texts_;
    std::vector<unsigned char> slots_;
};
