#pragma once
// Parse helpers that work without a scanner: entity decoding, trimming, single-line readers used
// on channel messages and soft-link files, verbatim copying of an element, heap strings, and the
// retrying open used for every file that is read. Free of shared state; any thread.
#include <cstddef>
#include <cstdio>
#include <string>

struct TEXT_IO;

// Decodes, in place, "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" and "&#<decimal>;" (low 8 bits of
// the number; a reference to 0 cuts the text there). Any other "&" stays. Never lengthens.
void xml_unescape(char* text);
void xml_unescape(std::string& text);

// Removes leading and trailing ASCII whitespace in place (bytes 128..255 are never whitespace).
void trim_whitespace(char* text);
void trim_whitespace(std::string& text);

// Finds the first `start_tag` (brackets included, e.g. "<soft_link>") in `line` and takes the
// text after the first '>' at or after it up to the next '<'. Copies at most len - 1 bytes,
// trims and unescapes. Returns false (out untouched) when there is no later '<'.
bool find_text_in_line(const char* line, const char* start_tag, char* out, size_t len);
// Same with the value limited to 1023 characters; `out` is assigned only on success.
bool find_text_in_line(const char* line, const char* start_tag, std::string& out);

// Looks for element `name` (bare, no brackets) in `text`: "<name/>" or "<name />" reads true;
// "<name>" followed by an integer (base 0, trailing text ignored) reads (number != 0).
// Returns false (value untouched) when the element is absent or the number is out of the 32-bit
// range.
bool find_bool_in_text(const char* text, const char* name, bool& value);

// Copies into `out` (at most len - 1 bytes) what lies between the two double quotes that follow
// the first occurrence of `attribute` in `text`. `out` is empty when anything is missing.
void find_quoted_value(const char* text, const char* attribute, char* out, size_t len);

// With `in` positioned just after the start tag <name>, copies the element verbatim:
// "<name>\n", every line piece (of at most 255 bytes) up to the piece holding "</name>", then
// "</name>\n". Returns 0 with the copy in `out` (heap form: malloc'd, the caller frees it; any
// previous pointer is not freed), ERR_XML_SYNTAX when the end tag never comes, ERR_MALLOC when
// the string cannot grow. On failure `out` is untouched.
int copy_raw_element(FILE* in, const char* name, char*& out);
int copy_raw_element(FILE* in, const char* name, std::string& out);
// Same from a scanner's source, positioned just after the start tag. The copy grows in place,
// so the element is held once while it is read.
int copy_raw_element(TEXT_IO& in, const char* name, char*& out);
// Same, when a copy read before (`previous`, a copy_raw_element result or nullptr) may be the
// very text: while the element matches it nothing is allocated, and when it matches to its end
// `same` is set and `out` left untouched, so that a re-read of an unchanged element holds it
// once. Otherwise `same` is cleared and the copy is in `out` as above.
int copy_raw_element(TEXT_IO& in, const char* name, char*& out, const char* previous, bool& same);

// Appends `text` to the malloc'd string `str` (which may be nullptr, and may move).
// Returns 0, or ERR_MALLOC with `str` unchanged.
int append_to_heap_string(char*& str, const char* text);

// fopen with retries, the descriptor marked close-on-exec. In a read mode a path that cannot be
// examined fails at once. A failed open is followed by a random wait of up to 1 s (through
// sleep_seconds and random_fraction); only an interrupted open is tried again, up to 5 times.
// Returns the handle, or nullptr with errno from the last open.
FILE* open_file_retrying(const char* path, const char* mode);

// Opens `path` for reading only when it is a regular file (links followed), without ever blocking
// on a FIFO or a device: the open does not wait, and the type is checked on the open descriptor.
// Close-on-exec. Returns 0 with `f` set (the caller closes it); ERR_FOPEN when it cannot be
// opened (errno set); ERR_BAD_FILE_FORMAT when it is not a regular file. `f` untouched on
// failure.
int open_regular_file(const char* path, FILE*& f);

// Resolves a logical file name of the slot: a symbolic link, a missing or unreadable file, or a
// file without a "<soft_link>path</soft_link>" first line resolve to the name itself; otherwise
// to the path in that line (trimmed, unescaped, possibly relative to the slot directory).
// `out` (of `len` bytes) is always terminated. Returns 0, or ERR_NULL_POINTER when `name` is null.
int resolve_soft_link(const char* name, char* out, size_t len);
// Same, with the found path limited to 1023 characters.
int resolve_soft_link(const char* name, std::string& out);

// Reads the slot's logical file `name` whole into `content`, resolving it as resolve_soft_link
// does (a soft-link file is followed, a symbolic link is read as it is) and opening each file
// once: a file that is not a soft-link file is read just once. Read `content` with
// TEXT_IO(content.data(), content.size()). `path` receives the resolved name (the logical name
// itself when that file cannot be opened). Returns 0; ERR_FOPEN when a file cannot be opened
// (errno set); ERR_BAD_FILE_FORMAT when it is not a regular file (a FIFO is never opened
// blocking); ERR_FILE_TOO_BIG when it holds more than
// `max_bytes`; ERR_READ, ERR_MALLOC; ERR_NULL_POINTER when `name` is null. `content` is
// untouched on failure.
int read_soft_linked_file(const char* name, std::string& path, std::string& content,
                          size_t max_bytes);
