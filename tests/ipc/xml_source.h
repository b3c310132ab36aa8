#pragma once
// An in-memory XML text with a scanner on it, for the record readers' tests. The records read
// from just after their start tag, so `open_element` consumes that tag first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/text_io.h"
#include "lib/xml_scanner.h"

struct XML_SOURCE {
    std::string text;
    FILE* file;
    TEXT_IO io;
    XML_SCANNER scanner;

    explicit XML_SOURCE(const std::string& xml)
        : text(xml.empty() ? std::string(" ") : xml),
          file(fmemopen(&text[0], text.size(), "r")),
          io(file),
          scanner(&io) {}
    ~XML_SOURCE() {
        if (file)
            fclose(file);
    }
    XML_SOURCE(const XML_SOURCE&) = delete;
    XML_SOURCE& operator=(const XML_SOURCE&) = delete;

    // Reads the first item, which must be the start tag `name`.
    void open_element(const char* name) {
        ASSERT_FALSE(scanner.next_tag()) << text;
        ASSERT_TRUE(scanner.tag_is(name)) << scanner.last_item;
    }
    // The item right after the record's element: shows where the reader stopped.
    std::string next_item() { return scanner.next_tag() ? "(end)" : scanner.last_item; }
};
