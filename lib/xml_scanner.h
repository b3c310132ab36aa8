#pragma once
// The pull scanner that every record reader uses: it hands out one tag or one text item at a
// time from a TEXT_IO, and its typed readers recognise one element each, read its value and
// consume its end tag. One scanner per file being read; not shared between threads.
//
// A record reader loops: next_tag (stop on failure); text items are ignored or reported; the
// record's end tag ("/name") ends the loop; otherwise the tag is offered to the typed readers,
// the first that returns true wins; a tag nobody takes goes to skip_element. A typed reader
// whose name does not match returns false without reading anything. Records with many elements
// keep their readers in a table of XML_RULEs (below), so that a tag finds its reader at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Whether `skip_element` says what it skips.
enum SKIP_REPORT { SKIP_SILENTLY, SKIP_REPORTED };

struct XML_SCANNER {
    // The last item read by next_tag: a tag name (with every slash found inside its brackets,
    // attributes never), or a text item (trimmed, not unescaped).
    char last_item[XML_ITEM_SIZE] = {};
    bool item_is_tag = false;   // true when last_item holds a tag name
    TEXT_IO* source = nullptr;  // not owned
    // The last read_text or read_string refused its element's content for its length (set by
    // every call of theirs that recognised its element).
    bool text_too_long = false;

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
    // for an end tag or a self-closing one. With SKIP_REPORTED, writes "Unrecognized XML tag
    // '<%s>' in %s; skipping\n" (tag, caller) to standard error first.
    void skip_element(SKIP_REPORT report, const char* caller);
};

// One element of a record read by a table-driven loop: the element's name and the reader that
// takes it into the record. `read` returns true when it took the element, as the typed readers
// do; it may still have consumed input when it returns false.
template <typename RECORD>
struct XML_RULE {
    const char* name;
    bool (*read)(XML_SCANNER& scanner, RECORD& record);
};

// A rule that reads element `field` with the scanner's typed reader `method` into the record's
// field of the same name: XML_FIELD_RULE(PROXY_INFO, read_int, http_server_port).
// clang-format off
#define XML_FIELD_RULE(RECORD, method, field) \
    XML_RULE<RECORD> { \
        #field, [](XML_SCANNER& s, RECORD& r) { return s.method(#field, r.field); } \
    }
// clang-format on

// The rules of a record in a hash table by name, so that the scanner's current item finds its
// rule at once instead of being offered to every reader in turn. Where two rules share a name,
// the first in the table wins. Build it once (a function-local static) from a table that
// outlives it.
template <typename RECORD>
class XML_RULE_INDEX {
  public:
    template <size_t N>
    explicit XML_RULE_INDEX(const XML_RULE<RECORD> (&rules)[N]) {
        size_t size = 16;
        while (size < 2 * N) size *= 2;  // at most half full: probes stay short
        slots.assign(size, ENTRY());
        mask = size - 1;
        for (const XML_RULE<RECORD>& rule : rules) {
            size_t length = strlen(rule.name);
            size_t at = hash(rule.name, length) & mask;
            while (slots[at].rule) at = (at + 1) & mask;
            slots[at] = ENTRY{rule.name, length, &rule};
        }
    }

    // The rule whose name is `item`, or `item` without the trailing slash of a self-closing
    // tag; nullptr when there is none. The rule's reader decides whether it takes that form.
    const XML_RULE<RECORD>* find(const char* item) const {
        size_t length = strlen(item);
        const XML_RULE<RECORD>* rule = find(item, length);
        if (!rule && length > 1 && item[length - 1] == '/')
            rule = find(item, length - 1);
        return rule;
    }

    // Offers the scanner's current item to its rule; true when the rule took it.
    bool read(XML_SCANNER& scanner, RECORD& record) const {
        const XML_RULE<RECORD>* rule = find(scanner.last_item);
        return rule && rule->read(scanner, record);
    }

  private:
    struct ENTRY {
        const char* name = nullptr;
        size_t length = 0;
        const XML_RULE<RECORD>* rule = nullptr;
    };

    // FNV-1a over the name's bytes.
    static size_t hash(const char* key, size_t length) {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < length; ++i) {
            h ^= static_cast<unsigned char>(key[i]);
            h *= 16777619u;
        }
        return h;
    }

    const XML_RULE<RECORD>* find(const char* key, size_t length) const {
        for (size_t at = hash(key, length) & mask; slots[at].rule; at = (at + 1) & mask) {
            const ENTRY& entry = slots[at];
            if (entry.length == length && memcmp(entry.name, key, length) == 0)
                return entry.rule;
        }
        return nullptr;
    }

    std::vector<ENTRY> slots;
    size_t mask = 0;
};
