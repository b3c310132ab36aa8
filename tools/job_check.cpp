#include "tools/job_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "driver/job_file.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "tools/json_text.h"
#include "tools/xml_outline.h"
#include "vbox/vbox_job.h"

namespace {

// The forms each kind of value is read in, for the message about a refused one.
const char* accepted_forms(JOB_VALUE_KIND kind) {
    switch (kind) {
        case JOB_SWITCH:
            return "write <NAME/> to switch it on (or <NAME>1</NAME>; an empty body or a word such "
                   "as true is not read)";
        case JOB_WHOLE_NUMBER:
            return "it takes a whole number, such as <NAME>8080</NAME>";
        case JOB_NUMBER:
            return "it takes a decimal number of seconds, such as <NAME>3600</NAME>";
        case JOB_TEXT:
        case JOB_TEXT_LIST:
            break;
    }
    return "it takes plain text, without elements inside it";
}

std::string with_name(std::string text, const std::string& name) {
    for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at))
        text.replace(at, 4, name);
    return text;
}

// The edit distance of `a` and `b`, both in lower case, or `limit` + 1 when it is larger than
// `limit`. A cell further than `limit` from the diagonal cannot hold `limit` or less, so only the
// band around it is worked out, in `row` (the caller's, kept between calls); and as soon as a
// row's least value passes the limit the distance can only grow.
size_t edit_distance(const std::string& a, const std::string& b, size_t limit,
                     std::vector<size_t>& row) {
    const size_t over = limit + 1;
    row.resize(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = std::min(j, over);
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t first = i > limit ? i - limit : 1;
        size_t last = std::min(b.size(), i + limit);
        if (first > last)
            return over;
        size_t diagonal = row[first - 1];
        size_t left = first == 1 ? std::min(i, over) : over;
        row[first - 1] = left;
        size_t least = left;
        const char ca = a[i - 1];
        for (size_t j = first; j <= last; ++j) {
            size_t above = row[j];
            size_t best = std::min(std::min(above, left) + 1, diagonal + (ca == b[j - 1] ? 0 : 1));
            left = row[j] = std::min(best, over);
            least = std::min(least, left);
            diagonal = above;
        }
        if (least > limit)
            return over;
    }
    return row[b.size()];
}

// True when a name given for a file in `folder` is absolute or climbs out with "..".
bool leaves_folder(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return true;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part == "..")
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Storage buses that the hypervisor tool's "storagectl --add" knows, with the controller models
// each can have.
struct BUS {
    const char* type;
    const char* models;  // blank-separated, compared without case
};
const BUS BUSES[] = {
    {"ide", "PIIX3 PIIX4 ICH6"}, {"sata", "IntelAhci"}, {"scsi", "LsiLogic BusLogic"},
    {"sas", "LsiLogicSas"},      {"usb", "USB"},        {"pcie", "NVMe"},
    {"virtio", "VirtIO"},        {"floppy", "I82078"},
};

const BUS* find_bus(const std::string& type) {
    for (const BUS& b : BUSES) {
        if (lower(type) == b.type)
            return &b;
    }
    return nullptr;
}

bool bus_has_model(const BUS& bus, const std::string& model) {
    std::string models = std::string(" ") + lower(bus.models) + " ";
    return !model.empty() && models.find(" " + lower(model) + " ") != std::string::npos;
}

class CHECKER {
  public:
    CHECKER(const std::string& path, JOB_CHECK& check) : path_(path), check_(check) {
        size_t slash = path.rfind('/');
        dir_ = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    }

    // Reads the job file at the path and checks it.
    void run_file() {
        std::string document;
        check(read_job_file(path_.c_str(), job_, keep_last_note(), document), document);
    }

    // Checks `document` as the job file's text.
    void run_document(const std::string& document) {
        check(read_job_document(document, job_, keep_last_note()), document);
    }

  private:
    // Only the note that stops the reader is kept: the others are found again item by item.
    JOB_NOTES keep_last_note() {
        return [this](const JOB_NOTE& note) {
            last_note_ = note;
            noted_ = true;
        };
    }

    // Checks the job as the reader read it from `document`, with the reader's `result`.
    void check(int result, const std::string& document) {
        check_.reader_result = result;
        if (result == ERR_FOPEN) {
            check_.unreadable =
                "cannot be opened; the wrapper would end with 'can't parse job "
                "file: -108'";
            return;
        }
        outline_ = outline_xml(
            document, [](const std::string& name) { return find_job_element(name) != nullptr; });
        if (result) {
            if (result == ERR_XML_SYNTAX && outline_.root != "vbox_job") {
                check_.unreadable =
                    "the first element is " +
                    (outline_.root.empty() ? std::string("missing") : "<" + outline_.root + ">") +
                    ", not <vbox_job>";
            } else if (result == ERR_XML_SYNTAX && !outline_.root_closed) {
                check_.unreadable = "the file ends before </vbox_job>";
            } else {
                // The reader refused the file for a reason of its own; its last note says which.
                check_.unreadable = "the wrapper's reader refuses it";
                if (noted_)
                    check_.unreadable += ": " + job_note_line(last_note_);
            }
            check_.unreadable +=
                "; the wrapper would end with 'can't parse job file: " + std::to_string(result) +
                "'";
            return;
        }
        for (const XML_OUTLINE_ITEM& item : outline_.items) {
            if (item.kind == XML_OUTLINE_ELEMENT)
                lines_[item.name].push_back(item.line);
        }
        check_items(document);
        check_machine();
        check_channels();
        check_files();
        add_counts();
        std::stable_sort(
            check_.findings.begin(), check_.findings.end(),
            [](const JOB_FINDING& a, const JOB_FINDING& b) { return a.line < b.line; });
    }

    static constexpr size_t MAX_SAME_FINDINGS = 20;
    struct SAME {
        size_t count = 0;   // findings of one kind on one element
        int last_line = 0;  // the line of the last one not kept
    };

    // What the reader makes of one element read alone.
    struct FORM {
        bool refused = false;
        std::vector<std::string> messages;  // its other notes, as the wrapper logs them
    };

    // Adds a finding. Past MAX_SAME_FINDINGS of one kind on one element the rest are counted,
    // not kept: a file that repeats a mistake a million times gets a few lines and a count,
    // and costs memory for those alone.
    void add(int line, const std::string& element, const char* kind, const std::string& text) {
        line = line ? line : outline_.root_line;
        same_key_.assign(element).append(1, '\n').append(kind);
        SAME& same = same_[same_key_];
        if (++same.count <= MAX_SAME_FINDINGS) {
            check_.findings.push_back({line, element, kind, text});
        } else {
            same.last_line = line;
        }
    }

    // One finding for each kind whose findings were counted past the limit.
    void add_counts() {
        for (const auto& entry : same_) {
            const SAME& same = entry.second;
            if (same.count <= MAX_SAME_FINDINGS)
                continue;
            size_t cut = entry.first.find('\n');
            std::string element = entry.first.substr(0, cut);
            std::string kind = entry.first.substr(cut + 1);
            check_.findings.push_back({same.last_line, element, kind,
                                       std::to_string(same.count - MAX_SAME_FINDINGS) +
                                           " more findings of this kind (" + kind + ") on <" +
                                           element + "> are not shown, up to this line"});
        }
    }

    // The line of the last occurrence of `name` (the one whose value counts), or 0.
    int line_of(const std::string& name) const {
        auto lines = lines_.find(name);
        return lines == lines_.end() ? 0 : lines->second.back();
    }

    // The line of the i-th occurrence of a repeatable element, or 0.
    int nth_line(const std::string& name, size_t i) const {
        auto lines = lines_.find(name);
        return lines == lines_.end() || i >= lines->second.size() ? 0 : lines->second[i];
    }

    void check_items(const std::string& document) {
        std::map<std::string, int> first_line;
        for (const XML_OUTLINE_ITEM& item : outline_.items) {
            if (item.kind == XML_OUTLINE_TEXT) {
                add(item.line, "vbox_job", "stray-text",
                    "text '" + shortened(item.name) +
                        "' stands outside any element; the wrapper logs it as unexpected text and "
                        "ignores it");
                continue;
            }
            if (item.kind == XML_OUTLINE_END_TAG) {
                add(item.line, item.name, "stray-end-tag",
                    "end tag </" + item.name + "> closes no element");
                continue;
            }
            const JOB_ELEMENT* element = find_job_element(item.name);
            if (!element) {
                check_unknown(item);
                continue;
            }
            check_form(item, *element, document.substr(item.begin, item.end - item.begin));
            if (element->kind != JOB_TEXT_LIST) {
                auto seen = first_line.find(item.name);
                if (seen != first_line.end()) {
                    add(item.line, item.name, "duplicate",
                        "given again (first on line " + std::to_string(seen->second) +
                            "); only this last one counts");
                } else {
                    first_line[item.name] = item.line;
                }
            }
        }
    }

    void check_unknown(const XML_OUTLINE_ITEM& item) {
        // A name met again costs no new search for its nearest known name.
        auto known = nearest_.find(item.name);
        if (known == nearest_.end())
            known = nearest_.emplace(item.name, nearest_job_element(item.name)).first;
        std::string text =
            "unknown element; the wrapper logs it as an unexpected tag and ignores it";
        if (!known->second.empty())
            text = "unknown element; did you mean <" + known->second +
                   ">? The wrapper ignores this one";
        if (!item.self_closing)
            text += " (elements inside it are read as if they stood directly in <vbox_job>)";
        add(item.line, item.name, "unknown-element", text);
    }

    // Reads the element alone with the wrapper's reader: a refused form is noted as an
    // unexpected tag with the element's own name. The same text read again gives the same
    // answer, so each distinct text is read once.
    void check_form(const XML_OUTLINE_ITEM& item, const JOB_ELEMENT& element,
                    const std::string& raw) {
        auto known = forms_.find(raw);
        if (known == forms_.end()) {
            FORM form;
            VBOX_JOB scratch;
            std::vector<JOB_NOTE> notes;
            int result =
                read_job_document("<vbox_job>\n" + raw + "\n</vbox_job>\n", scratch,
                                  [&notes](const JOB_NOTE& note) { notes.push_back(note); });
            for (const JOB_NOTE& note : notes) {
                if (note.kind == JOB_NOTE_UNEXPECTED_TAG &&
                    (note.item == item.name || note.item == item.name + "/")) {
                    form.refused = true;
                } else if (note.kind != JOB_NOTE_UNEXPECTED_TAG &&
                           note.kind != JOB_NOTE_UNEXPECTED_TEXT) {
                    form.messages.push_back(job_note_line(note));
                }
            }
            form.refused = form.refused || result != 0;
            known = forms_.emplace(raw, std::move(form)).first;
        }
        for (const std::string& message : known->second.messages)
            add(item.line, item.name, "reader-message", "the wrapper's reader says: " + message);
        if (known->second.refused) {
            add(item.line, item.name, "refused-form",
                "written in a form the wrapper's reader refuses, so the element is ignored and its "
                "default stays; " +
                    with_name(accepted_forms(element.kind), item.name));
        }
    }

    // At most 40 bytes of `text`; a longer one is cut at a character's start and ends in "...".
    static std::string shortened(const std::string& text) {
        if (text.size() <= 40)
            return text;
        size_t cut = 37;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return text.substr(0, cut) + "...";
    }

    void check_machine() {
        if (job_.os_name.empty()) {
            add(line_of("os_name"), "os_name", "missing",
                "no os_name: the hypervisor tool refuses to create a machine without an "
                "operating-system type (for example Linux26 or Linux26_64)");
        } else if (job_needs_acceleration(job_)) {
            add(line_of("os_name"), "os_name", "needs-acceleration",
                "a 64-bit guest ('" + job_.os_name +
                    "') needs hardware virtualisation (VT-x or AMD-V) usable on the host; hosts "
                    "without it, or running under another hypervisor, defer the job for a day with "
                    "'Please upgrade TAVRO to the latest version.'");
        }
        if (job_.memory_size_mb.empty()) {
            add(line_of("memory_size_mb"), "memory_size_mb", "missing",
                "no memory_size_mb: the VM's memory command fails at start and the job ends with "
                "an error; give the memory in megabytes, such as <memory_size_mb>512"
                "</memory_size_mb>");
        } else if (!all_digits(job_.memory_size_mb) || atol(job_.memory_size_mb.c_str()) == 0) {
            add(line_of("memory_size_mb"), "memory_size_mb", "bad-value",
                "'" + job_.memory_size_mb +
                    "' is not a whole number of megabytes above 0; the hypervisor tool refuses it");
        }
        const BUS* bus = find_bus(job_.vm_disk_controller_type);
        if (!bus) {
            add(line_of("vm_disk_controller_type"), "vm_disk_controller_type", "unknown-controller",
                "'" + job_.vm_disk_controller_type +
                    "' is not a storage bus the hypervisor knows (ide, sata, scsi, sas, usb, pcie, "
                    "virtio); the job fails when its disk controller is added");
        } else if (std::string(bus->type) == "floppy") {
            add(line_of("vm_disk_controller_type"), "vm_disk_controller_type", "unknown-controller",
                "a floppy controller cannot hold the job's hard disk; use ide or sata");
        } else if (!bus_has_model(*bus, job_.vm_disk_controller_model)) {
            int line = line_of("vm_disk_controller_model");
            add(line ? line : line_of("vm_disk_controller_type"), "vm_disk_controller_model",
                "controller-mismatch",
                "'" + job_.vm_disk_controller_model + "' is not a controller model of a " +
                    bus->type + " bus (" + bus->models +
                    "); the job fails when its disk controller is added");
        }
        if (job_.job_duration < 0) {
            add(line_of("job_duration"), "job_duration", "bad-value",
                "a negative duration counts as already used up: every start ends at once with "
                "exit status 197; use 0 for a job without a time limit");
        }
        if (job_.enable_cache_disk && !job_.enable_isocontextualization) {
            add(line_of("enable_cache_disk"), "enable_cache_disk", "no-effect",
                "the cache disk is attached only together with the ISO image "
                "(enable_isocontextualization); alone it does nothing");
        }
    }

    void check_ports() {
        struct PORT {
            const char* name;
            int value;
        };
        const PORT ports[] = {{"pf_guest_port", job_.pf_guest_port},
                              {"pf_host_port", job_.pf_host_port}};
        for (const PORT& p : ports) {
            if (p.value < 0 || p.value > 65535) {
                add(line_of(p.name), p.name, "bad-value",
                    std::to_string(p.value) + " is not a TCP port (1 to 65535)");
            }
        }
        if (job_.pf_guest_port && !job_.enable_network) {
            add(line_of("pf_guest_port"), "pf_guest_port", "port-forward-without-network",
                "port forwarding is set up only with <enable_network/>; without it no port is "
                "forwarded and no address is reported to the client");
        }
        if (job_.pf_host_port && !job_.pf_guest_port) {
            add(line_of("pf_host_port"), "pf_host_port", "no-effect",
                "a host port without pf_guest_port forwards nothing");
        }
    }

    void check_shared_name(const std::string& element, const std::string& name, int line,
                           const char* purpose) {
        if (name.empty()) {
            add(line, element, "bad-value",
                std::string("an empty name: ") + purpose + " needs a file name inside shared/");
        } else if (leaves_folder(name)) {
            add(line, element, "leaves-folder",
                "'" + name +
                    "' leaves the shared directory; the wrapper refuses names that resolve "
                    "outside their folder");
        } else if (name.compare(0, 7, "shared/") == 0) {
            add(line, element, "bad-value",
                "'" + name +
                    "' starts with shared/, but the name is already relative to the shared "
                    "directory: the wrapper looks for shared/" +
                    name);
        } else if (name.size() > 255) {
            add(line, element, "bad-value", "a name of more than 255 characters is not looked for");
        }
    }

    void check_channels() {
        check_ports();
        const bool shared = job_.enable_shared_directory;
        const char* off =
            " needs <enable_shared_directory/>: without the shared directory the guest "
            "cannot write it";
        for (size_t i = 0; i < job_.trickle_trigger_file.size(); ++i) {
            int line = nth_line("trickle_trigger_file", i);
            check_shared_name("trickle_trigger_file", job_.trickle_trigger_file[i], line,
                              "a trickle trigger");
            if (!shared)
                add(line, "trickle_trigger_file", "shared-directory-off",
                    std::string("a trickle trigger") + off);
        }
        if (!job_.completion_trigger_file.empty() || line_of("completion_trigger_file")) {
            int line = line_of("completion_trigger_file");
            check_shared_name("completion_trigger_file", job_.completion_trigger_file, line,
                              "the completion trigger");
            if (!shared)
                add(line, "completion_trigger_file", "shared-directory-off",
                    std::string("the completion trigger") + off);
        }
        check_progress_file();
    }

    void check_progress_file() {
        const std::string& name = job_.fraction_done_filename;
        int line = line_of("fraction_done_filename");
        if (name.empty())
            return;
        if (job_.job_duration != 0) {
            add(line, "fraction_done_filename", "no-effect",
                "with a job_duration the progress is the elapsed time over the duration; this "
                "file is not read");
        }
        if (leaves_folder(name)) {
            add(line, "fraction_done_filename", "leaves-folder",
                "'" + name +
                    "' leaves the slot directory; the wrapper refuses names that resolve outside "
                    "their folder");
        } else if (name.compare(0, 7, "shared/") != 0) {
            add(line, "fraction_done_filename", "not-in-shared",
                "'" + name +
                    "' is relative to the slot directory, and the guest can write only inside "
                    "shared/: the file never appears and the progress stays at 0 without a word "
                    "in the log; write shared/" +
                    name);
        } else if (!job_.enable_shared_directory) {
            add(line, "fraction_done_filename", "shared-directory-off",
                "the progress file needs <enable_shared_directory/>: without the shared "
                "directory the guest cannot write it");
        }
    }

    bool beside(const std::string& name) {
        auto known = beside_.find(name);
        if (known == beside_.end())
            known = beside_.emplace(name, path_exists((dir_ + "/" + name).c_str())).first;
        return known->second;
    }

    void check_files() {
        for (size_t i = 0; i < job_.copy_to_shared.size(); ++i) {
            const std::string& name = job_.copy_to_shared[i];
            int line = nth_line("copy_to_shared", i);
            if (name.empty()) {
                add(line, "copy_to_shared", "bad-value", "an empty name copies nothing");
            } else if (leaves_folder(name)) {
                add(line, "copy_to_shared", "leaves-folder",
                    "'" + name +
                        "' names a file outside the slot directory; the wrapper refuses to copy "
                        "it");
            } else if (!beside(name)) {
                add(line, "copy_to_shared", "missing-file",
                    "'" + name + "' is not next to the job file, so nothing is copied");
            }
            if (!job_.enable_shared_directory) {
                add(line, "copy_to_shared", "shared-directory-off",
                    "files are copied only when the job has <enable_shared_directory/>");
            }
        }
        check_images();
    }

    void check_images() {
        struct IMAGE {
            const char* file;
            bool needed;
            const char* what;
        };
        const IMAGE images[] = {
            {JOB_DISK_IMAGE_FILE, !job_.enable_isocontextualization, "the job's disk image"},
            {JOB_ISO_IMAGE_FILE, job_.enable_isocontextualization,
             "the ISO image of enable_isocontextualization"},
            {JOB_CACHE_DISK_FILE, job_.enable_isocontextualization && job_.enable_cache_disk,
             "the cache disk of enable_cache_disk"},
        };
        for (const IMAGE& image : images) {
            if (!image.needed || beside(image.file))
                continue;
            add(outline_.root_line, "vbox_job", "missing-file",
                std::string(image.what) + " must be named " + image.file +
                    " and lie next to the job file; it is not there" +
                    (std::string(image.file) == JOB_DISK_IMAGE_FILE
                         ? " (with --vmimage N the wrapper takes vm_image_N.vdi instead)"
                         : ""));
        }
    }

    std::string path_;
    std::string dir_;
    JOB_CHECK& check_;
    JOB_NOTE last_note_ = {JOB_NOTE_UNEXPECTED_TEXT, ""};
    bool noted_ = false;
    VBOX_JOB job_;
    XML_OUTLINE outline_;
    std::map<std::string, std::vector<int>> lines_;  // each element's lines, in file order
    std::map<std::string, std::string> nearest_;     // unknown name -> nearest known one
    std::map<std::string, FORM> forms_;              // an element's text -> what the reader says
    std::map<std::string, bool> beside_;             // a file name -> it lies next to the job file
    std::map<std::string, SAME> same_;               // element + '\n' + kind -> its count
    std::string same_key_;                           // add()'s key, kept for its room
};

}  // namespace

std::string nearest_job_element(const std::string& name) {
    // The known names in lower case, each with the count of each of its letters; made once.
    struct KNOWN {
        std::string name;
        std::vector<std::pair<unsigned char, size_t>> letters;
    };
    static const std::vector<KNOWN> known_names = [] {
        std::vector<KNOWN> names;
        for (const JOB_ELEMENT& e : JOB_ELEMENTS) {
            KNOWN known{lower(e.name), {}};
            size_t counts[256] = {};
            for (char c : known.name) ++counts[static_cast<unsigned char>(c)];
            for (size_t c = 0; c < 256; ++c) {
                if (counts[c])
                    known.letters.emplace_back(static_cast<unsigned char>(c), counts[c]);
            }
            names.push_back(std::move(known));
        }
        return names;
    }();
    // A few edits, and fewer than a third of the name: "enable_networking" is near
    // "enable_network", "memory" is near nothing.
    const size_t limit = std::max<size_t>(2, name.size() / 3);
    const std::string lowered = lower(name);
    size_t counts[256];
    bool counted = false;
    std::vector<size_t> row;
    size_t best = 0;
    size_t best_distance = limit + 1;
    for (size_t k = 0; k < known_names.size() && best_distance > 0; ++k) {
        // Only a name nearer than the nearest so far can take its place (the first of equals
        // stays), so the search for the others stops as soon as they are as far.
        const size_t within = best_distance - 1;
        const KNOWN& known = known_names[k];
        // The distance is at least the difference in length: a name far longer than any known
        // one (a hostile file's) costs no search.
        size_t longer = std::max(lowered.size(), known.name.size());
        size_t shorter = std::min(lowered.size(), known.name.size());
        if (longer - shorter > within)
            continue;
        // It is also at least the number of letters of the longer name that the other lacks
        // (one edit adds, drops or changes one letter), which most names far from a known one
        // show at the cost of a count of their letters.
        if (!counted) {
            std::fill(counts, counts + 256, 0);
            for (char c : lowered) ++counts[static_cast<unsigned char>(c)];
            counted = true;
        }
        size_t shared = 0;
        for (const auto& letter : known.letters)
            shared += std::min(counts[letter.first], letter.second);
        if (longer - shared > within)
            continue;
        size_t d = edit_distance(lowered, known.name, within, row);
        if (d <= within) {
            best_distance = d;
            best = k;
        }
    }
    if (best_distance > limit)
        return "";
    return JOB_ELEMENTS[best].name;
}

JOB_CHECK check_job_file(const std::string& path) {
    JOB_CHECK check;
    CHECKER(path, check).run_file();
    return check;
}

JOB_CHECK check_job_document(const std::string& path, const std::string& document) {
    JOB_CHECK check;
    CHECKER(path, check).run_document(document);
    return check;
}

int job_check_exit_status(const JOB_CHECK& check) {
    if (check.reader_result)
        return 2;
    return check.findings.empty() ? 0 : 1;
}

std::string job_check_text(const std::string& path, const JOB_CHECK& check) {
    if (check.reader_result)
        return path + ": " + check.unreadable + "\n";
    std::string text;
    for (const JOB_FINDING& f : check.findings)
        text += path + ":" + std::to_string(f.line) + ": " + f.element + ": " + f.message + "\n";
    return text;
}

std::string job_check_json(const std::string& path, const JOB_CHECK& check) {
    // Room for all of it at once: the texts and what stands around each finding.
    size_t room = 64 + path.size() + check.unreadable.size();
    for (const JOB_FINDING& f : check.findings)
        room += 64 + f.element.size() + f.kind.size() + f.message.size();
    std::string json;
    json.reserve(room);
    json += "{\"file\":";
    append_json_string(json, path);
    json += ",\"status\":";
    json += std::to_string(job_check_exit_status(check));
    json += check.reader_result ? ",\"readable\":false" : ",\"readable\":true";
    if (check.reader_result) {
        json += ",\"reason\":";
        append_json_string(json, check.unreadable);
    }
    json += ",\"findings\":[";
    for (size_t i = 0; i < check.findings.size(); ++i) {
        const JOB_FINDING& f = check.findings[i];
        json += i ? ",{\"line\":" : "{\"line\":";
        json += std::to_string(f.line);
        json += ",\"element\":";
        append_json_string(json, f.element);
        json += ",\"kind\":";
        append_json_string(json, f.kind);
        json += ",\"message\":";
        append_json_string(json, f.message);
        json += '}';
    }
    json += "]}\n";
    return json;
}
