#include "driver/job_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/vbox_log.h"
#include "lib/xml_scanner.h"

namespace {

// Offers the scanner's current tag to the reader of `element`; true when it took it. A string
// value over MAX_JOB_STRING bytes is taken (the element is consumed) but not stored, and
// `too_long` is set.
bool read_job_element(XML_SCANNER& xp, const JOB_ELEMENT& element, VBOX_JOB& job, bool& too_long) {
    switch (element.kind) {
        case JOB_SWITCH:
            return xp.read_bool(element.name, job.*element.flag);
        case JOB_WHOLE_NUMBER:
            return xp.read_int(element.name, job.*element.whole);
        case JOB_NUMBER:
            return xp.read_double(element.name, job.*element.number);
        case JOB_TEXT:
        case JOB_TEXT_LIST:
            break;
    }
    std::string value;
    if (!xp.read_string(element.name, value)) {
        // Past the scanner's own room the value is just as much too long.
        if (xp.text_too_long && xp.tag_is(element.name)) {
            too_long = true;
            return true;
        }
        return false;
    }
    if (value.size() > MAX_JOB_STRING) {
        too_long = true;
    } else if (element.kind == JOB_TEXT_LIST) {
        (job.*element.list).push_back(std::move(value));
    } else {
        job.*element.text = std::move(value);
    }
    return true;
}

// The one element whose reader may take the scanner's current tag: the element of the tag's own
// name, written <name> or <name/>. Every reader refuses a tag of another name, so the others are
// not asked.
const JOB_ELEMENT* element_of_tag(const char* tag) {
    size_t n = strlen(tag);
    if (n && tag[n - 1] == '/')
        --n;
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        if (element.name[0] == tag[0] && strncmp(element.name, tag, n) == 0 && element.name[n] == 0)
            return &element;
    }
    return nullptr;
}

}  // namespace

std::string job_note_line(const JOB_NOTE& note) {
    switch (note.kind) {
        case JOB_NOTE_UNEXPECTED_TAG:
            return "parse_job_file(): unexpected tag " + note.item;
        case JOB_NOTE_UNEXPECTED_TEXT:
            return "parse_job_file(): unexpected text " + note.item;
        case JOB_NOTE_VALUE_TOO_LONG:
            return "parse_job_file(): value of " + note.item + " is longer than " +
                   std::to_string(MAX_JOB_STRING) + " bytes; job file refused";
        case JOB_NOTE_CANNOT_OPEN:
            return "can't open job file " + note.item;
        case JOB_NOTE_FILE_TOO_BIG:
            return "job file " + note.item + " is larger than " +
                   std::to_string(MAX_JOB_FILE_BYTES) + " bytes; job file refused";
        case JOB_NOTE_NOT_REGULAR:
            return "job file " + note.item + " is not a regular file; job file refused";
        case JOB_NOTE_NOT_A_PORT:
            return "parse_job_file(): " + note.item +
                   " is not a port (0 to 65535); job file refused";
    }
    return note.item;
}

int read_job_document(const std::string& document, VBOX_JOB& job, const JOB_NOTES& notes) {
    TEXT_IO io(document.data(), document.size());
    XML_SCANNER xp(&io);
    VBOX_JOB parsed;
    if (!xp.expect_root("vbox_job"))
        return ERR_XML_SYNTAX;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) {
            notes({JOB_NOTE_UNEXPECTED_TEXT, xp.last_item});
            continue;
        }
        if (xp.tag_is("/vbox_job")) {
            // A port is 16 bits: a larger number would be taken modulo 65536 by the socket calls
            // and name another port than the job's.
            for (const auto& port : {std::make_pair("pf_guest_port", parsed.pf_guest_port),
                                     std::make_pair("pf_host_port", parsed.pf_host_port)}) {
                if (port.second < 0 || port.second > 65535) {
                    notes({JOB_NOTE_NOT_A_PORT,
                           std::string(port.first) + " " + std::to_string(port.second)});
                    return ERR_XML_SYNTAX;
                }
            }
            job = std::move(parsed);
            return 0;
        }
        const JOB_ELEMENT* taken = element_of_tag(xp.last_item);
        bool too_long = false;
        if (taken && !read_job_element(xp, *taken, parsed, too_long))
            taken = nullptr;
        if (!taken) {
            notes({JOB_NOTE_UNEXPECTED_TAG, xp.last_item});
        } else if (too_long) {
            notes({JOB_NOTE_VALUE_TOO_LONG, taken->name});
            return ERR_BUFFER_OVERFLOW;
        }
    }
    return ERR_XML_SYNTAX;
}

int read_job_file(const char* path, VBOX_JOB& job, const JOB_NOTES& notes, std::string& document) {
    // The job file is read once, whole: a real one is a few KiB, and no value may pass
    // MAX_JOB_STRING anyway.
    std::string physical;
    document.clear();
    int read = read_soft_linked_file(path, physical, document, MAX_JOB_FILE_BYTES);
    if (read == ERR_FILE_TOO_BIG) {
        notes({JOB_NOTE_FILE_TOO_BIG, physical});
        return ERR_FILE_TOO_BIG;
    }
    if (read == ERR_BAD_FILE_FORMAT) {
        notes({JOB_NOTE_NOT_REGULAR, physical});
        return ERR_FOPEN;
    }
    if (read) {
        notes({JOB_NOTE_CANNOT_OPEN, physical});
        return ERR_FOPEN;
    }
    return read_job_document(document, job, notes);
}

int parse_job_file(const char* path, VBOX_JOB& job) {
    std::string document;
    return read_job_file(
        path, job, [](const JOB_NOTE& note) { vbox_log("%s\n", job_note_line(note).c_str()); },
        document);
}
