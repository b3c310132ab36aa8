#pragma once
// The pull scanner that every record reader uses: it hands out one tag or one text item at a
// time from a TEXT_IO, and its typed readers recognise one element each, read its value and
// consume its end tag. One scanner per file being read; not shared between threads.
//
// A record reader loops: next_tag (stop on failure); text items are ignored or reported; the
// record's end tag ("/name") ends the loop; otherwise the tag is offered to the typed readers,
// the first that returns true wins; a tag nobody takes goes to skip_element. A typed reader
// whose name does not match returns false without reading anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/parse_helpers.h"
#include "lib/text_io.h"

enum XML_ITEM {
    XML_ITEM_TAG,
    XML_ITEM_TEXT,
    XML_ITEM_CDATA,  // CDATA content; a non-tag item like text
    XML_ITEM_END,    // end of input (also a zero byte, or input ending inside an item)
    XML_ITEM_OVERFLOW,
};

constexpr size_t XML_ITEM_SIZE = 4096;  // capacity of last_item, terminator included
constexpr size_t XML_ITEM_CUT = 246;    // next_tag cuts longer items to this many characters

struct XML_SCANNER {
    // The last item read by next_tag: a tag name (with every slash found inside its brackets,
    // attributes never), or a text item (trimmed, not unescaped).
    char last_item[XML_ITEM_SIZE] = {};
    bool item_is_tag = false;   // true when last_item holds a tag name
    TEXT_IO* source = nullptr;  // not owned

    XML_SCANNER() = default;
    explicit XML_SCANNER(TEXT_IO* io) : source(io) {}
    void attach(TEXT_IO* io) { source = io; }
    void attach(TEXT_IO& io) { source = &io; }

    // Reads one item into `buf` (of `len` bytes); comments are skipped. For a tag, the bytes after
    // the first whitespace inside the brackets (except slashes) go to `attr` (at most attr_len - 1
    // bytes) when it is given. `is_tag` is set for tags only.
    XML_ITEM next_item(char* buf, size_t len, bool& is_tag, char* attr = nullptr,
                       size_t attr_len = 0);

    // Reads the next item into last_item and cuts it to 246 characters. Returns true on failure
    // (end of input, or an item of 4096 characters or more), false when an item was read.
    bool next_tag(char* attr = nullptr, size_t attr_len = 0);

    bool tag_is(const char* name) const;

    // True when the document's first tag, after an optional "<?xml ...?>", is `name`.
    // Leaves last_item unchanged.
    bool expect_root(const char* name);

    // Typed readers. Each returns false at once when last_item is not `name` (read_bool also
    // takes the self-closing "name/", meaning true). Otherwise it reads the value and the end tag.
    // The whole trimmed text must convert (base 0 for integers: "0x1A" is 26, "010" is 8) without
    // a range error; an empty element reads 0 (read_bool rejects it). On false the destination is
    // untouched, but input has been consumed: fall through to skip_element.
    bool read_int(const char* name, int32_t& value);
    bool read_uint64(const char* name, uint64_t& value);
    bool read_double(const char* name, double& value);
    bool read_bool(const char* name, bool& value);

    // Text readers: a self-closing element or an empty one reads "", text is unescaped, CDATA is
    // taken as it is (trimmed). Content of `len` characters or more is rejected. read_text reads
    // straight into `buf`, so after a rejection it may hold the part read so far (terminated);
    // read_string (at most 262143 characters) assigns `value` only on success.
    bool read_text(const char* name, char* buf, size_t len);
    template <size_t N>
    bool read_text(const char* name, char (&buf)[N]) {
        return read_text(name, buf, N);
    }
    bool read_string(const char* name, std::string& value);

    // Consumes the element whose start tag is in last_item, nested elements included; nothing
    // for an end tag or a self-closing one. With `report`, writes "Unrecognized XML tag '<%s>' in
    // %s; skipping\n" (tag, caller) to standard error first.
    void skip_element(bool report, const char* caller);
};
