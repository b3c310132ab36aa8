// The XML scanner and its typed readers. The first byte steers the run: whether the document
// root is checked, which reader each tag is offered to first, and whether unread elements are
// skipped. Every reader is offered the tag under the tag's own name, so that it reads the value.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/text_io.h"
#include "lib/xml_scanner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int MAX_ITEMS = 20000;  // a bound on one input's loop, far above what inputs reach

// Offers the current tag to reader `which` under `name`; true when the reader took it. Checks
// that a reader that declines leaves its destination as it was.
bool offer(XML_SCANNER& xp, int which, const char* name) {
    switch (which) {
        case 0: {
            int32_t value = -7;
            bool taken = xp.read_int(name, value);
            FUZZ_CHECK(taken || value == -7);
            return taken;
        }
        case 1: {
            uint64_t value = 7;
            bool taken = xp.read_uint64(name, value);
            FUZZ_CHECK(taken || value == 7);
            return taken;
        }
        case 2: {
            double value = -7.5;
            bool taken = xp.read_double(name, value);
            FUZZ_CHECK(taken || value == -7.5);
            return taken;
        }
        case 3: {
            bool value = false;
            return xp.read_bool(name, value);
        }
        case 4: {
            char small[8];
            bool taken = xp.read_text(name, small);
            FUZZ_CHECK(memchr(small, 0, sizeof(small)) != nullptr || !taken);
            if (taken)
                FUZZ_CHECK(strlen(small) < sizeof(small));
            return taken;
        }
        case 5: {
            char buffer[300];
            bool taken = xp.read_text(name, buffer);
            if (taken)
                FUZZ_CHECK(strlen(buffer) < sizeof(buffer));
            return taken;
        }
        default: {
            std::string value = "untouched";
            bool taken = xp.read_string(name, value);
            FUZZ_CHECK(taken || value == "untouched");
            return taken;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t steer = data[0];
    FILE* f = open_input_stream(data + 1, size - 1);
    TEXT_IO io(f);
    XML_SCANNER xp(&io);
    if (steer & 1)
        xp.expect_root("root");
    char attr[64];
    for (int i = 0; i < MAX_ITEMS; ++i) {
        bool with_attr = steer & 2;
        if (with_attr ? xp.next_tag(attr, sizeof(attr)) : xp.next_tag())
            break;
        FUZZ_CHECK(strlen(xp.last_item) <= XML_ITEM_CUT);
        if (with_attr)
            FUZZ_CHECK(strlen(attr) < sizeof(attr));
        if (!xp.item_is_tag)
            continue;
        std::string name = xp.last_item;
        if (!name.empty() && name.back() == '/')
            name.pop_back();  // the self-closing form is offered under the bare name
        FUZZ_CHECK(xp.tag_is(xp.last_item));
        bool taken = offer(xp, ((steer >> 2) + i) % 7, name.c_str());
        if (!taken && (steer & 0x80))
            xp.skip_element(SKIP_SILENTLY, "fuzz");
    }
    fclose(f);
    return 0;
}
