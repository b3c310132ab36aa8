#pragma once
// A line-numbered outline of a small XML document, for messages that point at a line: the root
// element and the items directly inside it, each with its line and its byte range. Used by
// vamorin-check beside the wrapper's own reader, which decides what is read; this outline only
// says where things stand. Pure function, any thread.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

enum XML_OUTLINE_KIND {
    XML_OUTLINE_ELEMENT,  // an element directly inside the root
    XML_OUTLINE_TEXT,     // text (or CDATA) directly inside the root
    XML_OUTLINE_END_TAG,  // an end tag that closes nothing
};

struct XML_OUTLINE_ITEM {
    XML_OUTLINE_KIND kind = XML_OUTLINE_ELEMENT;
    std::string name;           // the element's or end tag's name; the trimmed text for text
    int line = 0;               // 1-based line where the item starts
    size_t begin = 0;           // byte range in the document: from the '<' of the start tag past
    size_t end = 0;             // the '>' of the matching end tag (or of the self-closing tag)
    bool self_closing = false;  // written as <name/>
    bool has_children = false;  // an opaque element holding elements of its own
};

struct XML_OUTLINE {
    std::string root;          // name of the first element; empty when there is none
    int root_line = 0;         // 1-based; 0 when there is no root
    bool root_closed = false;  // its end tag was found
    std::vector<XML_OUTLINE_ITEM> items;
};

// Outlines `document`. An element whose name `opaque` accepts is one item up to its matching end
// tag; any other element is an item of its own and its content is outlined as if it stood
// directly in the root (the wrapper's reader reads an unknown element item by item too).
// Comments, declarations and processing instructions are skipped. The outline stops at the
// first place that cannot be read (a tag without '>', an unclosed comment).
XML_OUTLINE outline_xml(const std::string& document,
                        const std::function<bool(const std::string&)>& opaque);
