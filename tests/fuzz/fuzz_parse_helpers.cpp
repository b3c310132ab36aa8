// The parse helpers that work without a scanner: entity decoding, trimming, the single-line
// readers of channel messages and soft-link files, the verbatim element copy and the soft-link
// resolver. The first byte picks the helper; the rest is its input. Where a helper has a
// character-buffer and a string form, both must agree on inputs without zero bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A character buffer ends at its first zero byte while a string carries on past it, so the two
// forms of a helper can be compared only when there is none.
bool has_zero_byte(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// `text` as a terminated character buffer.
std::vector<char> c_text(const std::string& text) {
    // The vector holds exactly the text and its terminator, so a helper that runs past the end
    // leaves the allocation, where a sanitizer can notice it.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

// Spelled out so that the check depends neither on the locale nor on the sign of char, which
// matters for isspace.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decoding happens in place, so the text may shrink but must not grow: "&lt;" goes from four
// characters to one. The length has to be taken before the call.
void check_unescape(const std::string& input) {
    std::vector<char> buffer = c_text(input);
    size_t before = strlen(buffer.data());
    xml_unescape(buffer.data());
    FUZZ_CHECK(strlen(buffer.data()) <= before);
    std::string text = input;
    xml_unescape(text);
    if (!has_zero_byte(input))
        FUZZ_CHECK(strcmp(text.c_str(), buffer.data()) == 0);
}

void check_trim(const std::string& input) {
    std::vector<char> buffer = c_text(input);
    trim_whitespace(buffer.data());
    std::string once = buffer.data();
    // The test for empty comes first because front() and back() need at least one character; input
    // of blanks alone ends up there.
    FUZZ_CHECK(once.empty() || (!is_space(once.front()) && !is_space(once.back())));
    FUZZ_CHECK(strstr(input.c_str(), once.c_str()) != nullptr);
    std::string text = input;
    trim_whitespace(text);
    if (!has_zero_byte(input))
        FUZZ_CHECK(text == once);
}

void check_line_readers(const std::string& input) {
    // The start tag is the input's first line, the line to search the rest.
    size_t split = input.find('\n');
    std::string tag = input.substr(0, split);
    // Input without a newline is all tag and leaves an empty line to search. "<a>\n<a>5</a>" gives
    // the tag "<a>" and the line "<a>5</a>".
    std::string line = split == std::string::npos ? "" : input.substr(split + 1);
    // Kept small so that long values meet the size limit. The two forms may then hold different
    // lengths, so they are compared only on whether they found something.
    char small[16] = "untouched";
    bool found = find_text_in_line(line.c_str(), tag.c_str(), small, sizeof(small));
    FUZZ_CHECK(found ? strlen(small) < sizeof(small) : strcmp(small, "untouched") == 0);
    std::string value = "untouched";
    bool found_string = find_text_in_line(line.c_str(), tag.c_str(), value);
    FUZZ_CHECK(found_string ? value.size() <= 1023 : value == "untouched");
    FUZZ_CHECK(found == found_string);

    bool flag = false;
    find_bool_in_text(line.c_str(), tag.c_str(), flag);
    // Left unset on purpose of the check below: the helper must terminate the buffer even when it
    // finds no value, as its result is ignored.
    char quoted[8];
    find_quoted_value(line.c_str(), tag.c_str(), quoted, sizeof(quoted));
    FUZZ_CHECK(strlen(quoted) < sizeof(quoted));
}

void check_raw_copy(const std::string& input) {
    FILE* f = open_input_stream(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    char* heap = nullptr;
    int heap_result = copy_raw_element(f, "project_preferences", heap);
    // Both forms must read the same bytes from the start, or their results couldn't be compared.
    rewind(f);
    std::string text;
    int string_result = copy_raw_element(f, "project_preferences", text);
    fclose(f);
    FUZZ_CHECK(heap_result == 0 || heap_result == ERR_XML_SYNTAX);
    FUZZ_CHECK(heap_result == string_result);
    if (heap_result == 0) {
        if (!has_zero_byte(input))
            FUZZ_CHECK(text == heap);
        // The copy includes its own start tag, whose length is 21: 19 letters and underscores plus
        // the two brackets.
        FUZZ_CHECK(text.compare(0, 21, "<project_preferences>") == 0);
    }
    // The caller owns the copy and releases it with free; after a failure that left the pointer
    // null this does nothing.
    free(heap);
}

void check_soft_link(const std::string& input) {
    write_input_file("link.xml", reinterpret_cast<const uint8_t*>(input.data()), input.size());
    char small[32];
    FUZZ_CHECK(resolve_soft_link("link.xml", small, sizeof(small)) == 0);
    FUZZ_CHECK(strlen(small) < sizeof(small));
    std::string path;
    FUZZ_CHECK(resolve_soft_link("link.xml", path) == 0);
    // Either the name comes back unchanged, as for a file that is no link, or the result is a
    // target within the string form's limit of 1023 characters.
    FUZZ_CHECK(path == "link.xml" || path.size() <= 1023);
    FUZZ_CHECK(resolve_soft_link(nullptr, small, sizeof(small)) == ERR_NULL_POINTER);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t selector;
    std::string input;
    if (!split_selector(data, size, selector, input))
        return 0;
    // The remainder makes each selector value valid: 7 % 5 = 2 runs the line readers, and a
    // remainder of 4 falls to the default.
    switch (selector % 5) {
        case 0:
            check_unescape(input);
            break;
        case 1:
            check_trim(input);
            break;
        case 2:
            check_line_readers(input);
            break;
        case 3:
            check_raw_copy(input);
            break;
        default:
            check_soft_link(input);
            break;
    }
    return 0;
}
