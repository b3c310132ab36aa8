// init_data.xml read from its file by our reader and by four peers: expat, libxml2's SAX parser,
// libxml2's xmlTextReader and pugixml. Each peer walks every element and takes every text value,
// converting the values our reader keeps into a record of its own; before and after timing, each
// benchmark checks that the peer's values equal ours and stops the run if they do not.
//
// The files: the client's realistic file of the tests (13.7 KB), and variants of about 51 KB and
// 1 MB made from it by repeating entries of the project's preferences (which our reader copies
// whole) or venue sections of the computing preferences (which it reads item by item and passes
// over, since none is the host's).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "ipc/app_init_data.h"

namespace {

// ---- The values compared: where each sits, and where our record keeps it.

struct TEXT_KEY {
    // The enclosing element's name is part of the key, because a name alone can be ambiguous:
    // cpu_usage_limit occurs directly in global_preferences and again in each venue that
    // with_venues adds.
    const char* parent;
    const char* name;
    std::string (*ours)(const APP_INIT_DATA&);
};

// Numeric fields of different types are all compared as double, so one table and one array serve
// them all.
struct NUMBER_KEY {
    const char* parent;
    const char* name;
    double (*ours)(const APP_INIT_DATA&);
};

// clang-format off
#define TEXT(parent, name, expr) \
    { parent, name, [](const APP_INIT_DATA& a) { return std::string(expr); } }
// `expr` is evaluated inside the lambda, whose parameter is called `a`, so a table row has to name
// its field as a.something.
#define NUMBER(parent, name, expr) \
    { parent, name, [](const APP_INIT_DATA& a) { return static_cast<double>(expr); } }
// clang-format on

const TEXT_KEY TEXT_KEYS[] = {
    TEXT("app_init_data", "app_name", a.app_name),
    TEXT("app_init_data", "wu_name", a.wu_name),
    TEXT("app_init_data", "result_name", a.result_name),
    TEXT("app_init_data", "authenticator", a.authenticator),
    TEXT("app_init_data", "project_dir", a.project_dir),
    TEXT("host_info", "p_model", a.host_info.p_model),
    TEXT("host_info", "os_version", a.host_info.os_version),
    TEXT("host_info", "virtualbox_version", a.host_info.virtualbox_version),
    TEXT("coproc_ati", "CALVersion", a.host_info.coprocs.ati.version),
    TEXT("coproc_intel_gpu", "name", a.host_info.coprocs.intel_gpu.name),
    TEXT("proxy_info", "socks_server_name", a.proxy_info.socks_server_name),
    TEXT("global_preferences", "source_project", a.global_preferences.source_project),
};

const NUMBER_KEY NUMBER_KEYS[] = {
    NUMBER("app_init_data", "major_version", a.major_version),
    NUMBER("app_init_data", "userid", a.userid),
    NUMBER("app_init_data", "slot", a.slot),
    NUMBER("app_init_data", "gpu_device_num", a.gpu_device_num),
    NUMBER("app_init_data", "checkpoint_period", a.checkpoint_period),
    NUMBER("app_init_data", "rsc_memory_bound", a.rsc_memory_bound),
    NUMBER("app_init_data", "fraction_done_end", a.fraction_done_end),
    NUMBER("app_init_data", "ncpus", a.ncpus),
    NUMBER("host_info", "p_ncpus", a.host_info.p_ncpus),
    NUMBER("host_info", "p_iops", a.host_info.p_iops),
    NUMBER("host_info", "m_nbytes", a.host_info.m_nbytes),
    NUMBER("coproc_cuda", "clockRate", a.host_info.coprocs.nvidia.clockRate),
    NUMBER("coproc_cuda", "multiProcessorCount", a.host_info.coprocs.nvidia.multiProcessorCount),
    NUMBER("proxy_info", "http_server_port", a.proxy_info.http_server_port),
    NUMBER("global_preferences", "cpu_usage_limit", a.global_preferences.cpu_usage_limit),
    NUMBER("global_preferences", "max_bytes_sec_down", a.global_preferences.max_bytes_sec_down),
    NUMBER("global_preferences", "disk_max_used_gb", a.global_preferences.disk_max_used_gb),
    NUMBER("global_preferences", "idle_time_to_run", a.global_preferences.idle_time_to_run),
};

#undef TEXT
#undef NUMBER

// The counts follow the tables, so a new row needs no other change: its position becomes its index
// in EXTRACT and in SLOT.
constexpr size_t TEXT_COUNT = sizeof(TEXT_KEYS) / sizeof(TEXT_KEYS[0]);
constexpr size_t NUMBER_COUNT = sizeof(NUMBER_KEYS) / sizeof(NUMBER_KEYS[0]);

// One reader's results. Entry i of each array belongs to row i of the matching key table; a value
// the reader never meets stays empty or 0.
struct EXTRACT {
    std::string texts[TEXT_COUNT];
    double numbers[NUMBER_COUNT] = {};
    long preference_elements = 0;  // start tags inside project_preferences
    long elements = 0;             // every element walked (peers only)
};

// Where the first difference lies, or "" when the two agree.
std::string difference(const EXTRACT& ours, const EXTRACT& peer) {
    for (size_t i = 0; i < TEXT_COUNT; ++i) {
        if (ours.texts[i] != peer.texts[i])
            return std::string(TEXT_KEYS[i].name) + ": '" + ours.texts[i] + "' / '" +
                   peer.texts[i] + "'";
    }
    for (size_t i = 0; i < NUMBER_COUNT; ++i) {
        // The comparison is exact, without a tolerance: both sides must turn the same text into
        // the same double. to_string prints six decimals, so a smaller difference is reported with
        // two numbers that look alike.
        if (ours.numbers[i] != peer.numbers[i])
            return std::string(NUMBER_KEYS[i].name) + ": " + std::to_string(ours.numbers[i]) +
                   " / " + std::to_string(peer.numbers[i]);
    }
    // `elements` is left out of the comparison because extract_ours does not count it.
    if (ours.preference_elements != peer.preference_elements)
        return "elements in project_preferences: " + std::to_string(ours.preference_elements) +
               " / " + std::to_string(peer.preference_elements);
    return "";
}

EXTRACT extract_ours(const APP_INIT_DATA& aid) {
    EXTRACT e;
    for (size_t i = 0; i < TEXT_COUNT; ++i) e.texts[i] = TEXT_KEYS[i].ours(aid);
    for (size_t i = 0; i < NUMBER_COUNT; ++i) e.numbers[i] = NUMBER_KEYS[i].ours(aid);
    // The verbatim copy: every "<" that does not start an end tag, less its own start tag.
    if (aid.project_preferences) {
        for (const char* p = aid.project_preferences; (p = strchr(p, '<')); ++p) {
            // A "<" that opens a comment or a CDATA section would be counted here but not by the
            // peers, so the preferences must hold plain elements for the counts to agree.
            if (p[1] != '/')
                ++e.preference_elements;
        }
        // For <project_preferences><a>1</a></project_preferences> the loop counts 2 and this
        // leaves 1, which matches WALK::start, where the outer element is not counted either.
        --e.preference_elements;
    }
    return e;
}

// ---- What every peer does with the elements it walks.

struct SLOT {
    const char* parent;
    bool is_text;
    // Row in TEXT_KEYS or NUMBER_KEYS, as is_text says, and so also the place in EXTRACT's texts
    // or numbers.
    size_t index;
};

// The keys by element name.
const std::unordered_map<std::string_view, std::vector<SLOT>>& slots_by_name() {
    // Built once, on the first call, which run_peer makes in its check before the timed loop. The
    // map's string_view keys point at the tables' string literals, which live as long as the
    // process. Each name maps to a vector so that it can be a key under several parents.
    static const auto* slots = [] {
        auto* map = new std::unordered_map<std::string_view, std::vector<SLOT>>();
        for (size_t i = 0; i < TEXT_COUNT; ++i)
            (*map)[TEXT_KEYS[i].name].push_back({TEXT_KEYS[i].parent, true, i});
        for (size_t i = 0; i < NUMBER_COUNT; ++i)
            (*map)[NUMBER_KEYS[i].name].push_back({NUMBER_KEYS[i].parent, false, i});
        return map;
    }();
    return *slots;
}

std::string_view trimmed(std::string_view text) {
    const char* space = " \t\n\r\v\f";
    size_t start = text.find_first_not_of(space);
    // Blank text has to leave here, since substr with npos as its start would throw. Otherwise "
    // 42 \n" gives start 1 and end 2, hence two characters, "42".
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(space);
    return text.substr(start, end - start + 1);
}

// A peer's walk: the open elements' names, the text of the current element, and the values.
class WALK {
  public:
    explicit WALK(EXTRACT& out) : extract(out) {
        // Reserving here avoids repeated growth of the buffers during the walk at ordinary depths;
        // deeper nesting or longer text still makes them grow.
        names.reserve(4096);
        starts.reserve(64);
        text.reserve(4096);
    }

    void start(const char* name) {
        ++extract.elements;
        // Tested before preferences_depth is set below, so the project_preferences start tag
        // itself is not counted, only what lies inside it.
        if (preferences_depth >= 0)
            ++extract.preference_elements;
        // An offset is kept rather than a pointer, because appending to `names` may move its
        // buffer.
        starts.push_back(names.size());
        names.append(name);
        names.push_back(0);
        if (preferences_depth < 0 && strcmp(name, "project_preferences") == 0)
            preferences_depth = static_cast<int>(starts.size());
        // Text before a child element is dropped. An element with children therefore ends with
        // only the text after its last child, while a leaf keeps all of its text.
        text.clear();
    }
    // Appends, because a parser may deliver one element's text in several calls, for example when
    // it spans two of read_expat's buffers.
    void characters(const char* data, size_t length) { text.append(data, length); }
    void end() { end_with_text(text); }

    // Closes the current element, whose text is `value`.
    void end_with_text(std::string_view value) {
        if (starts.empty())
            return;
        const char* name = names.c_str() + starts.back();
        // The root element has no parent and gets "", which equals no parent in the key tables.
        // Both pointers lead into `names`, so they hold only until the resize below.
        const char* parent = starts.size() > 1 ? names.c_str() + starts[starts.size() - 2] : "";
        take(name, parent, value);
        // Compared before the pop, while starts.size() is still this element's depth. With
        // project_preferences directly under the root the depth is 2, and a child closing at depth
        // 3 leaves the count running.
        if (preferences_depth == static_cast<int>(starts.size()))
            preferences_depth = -1;
        // Cuts off this element's name and its zero byte. With app_init_data and slot open, starts
        // is {0, 14}, and resizing to 14 leaves just "app_init_data" and its zero.
        names.resize(starts.back());
        starts.pop_back();
        text.clear();
    }

    // Converts or copies the value when it is one of the keys.
    void take(const char* name, const char* parent, std::string_view value) {
        const auto& slots = slots_by_name();
        auto found = slots.find(name);
        if (found == slots.end())
            return;
        for (const SLOT& slot : found->second) {
            // The parent decides: a <name> inside a <setting> finds the slot of coproc_intel_gpu's
            // name by its own name, but is passed over here.
            if (strcmp(slot.parent, parent) != 0)
                continue;
            std::string_view v = trimmed(value);
            if (slot.is_text) {
                extract.texts[slot.index].assign(v.data(), v.size());
            } else {
                // strtod needs a closing zero byte, which a string_view does not promise, hence
                // the copy. Empty text converts to 0. When a key occurs twice, the later value
                // replaces the earlier one.
                extract.numbers[slot.index] = strtod(std::string(v).c_str(), nullptr);
            }
        }
    }

  private:
    EXTRACT& extract;
    std::string names;           // the open elements' names, each followed by a zero byte
    std::vector<size_t> starts;  // where each open element's name starts in `names`
    std::string text;
    int preferences_depth = -1;  // depth of the open project_preferences element, or -1
};

// ---- The readers, each from the file's path to its values.

bool read_ours(const char* path, APP_INIT_DATA& aid) {
    // The file is opened anew on each call, as the peers do, so that the timings cover the whole
    // way from path to values.
    FILE* f = fopen(path, "r");
    if (!f)
        return false;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval == 0;
}

bool read_expat(const char* path, EXTRACT& out) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    WALK walk(out);
    XML_Parser parser = XML_ParserCreate(nullptr);
    // Expat hands this pointer to each handler as its first argument; `walk` must therefore
    // outlive the parsing, which it does as a local of this function.
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser,
        [](void* w, const XML_Char* name, const XML_Char**) { static_cast<WALK*>(w)->start(name); },
        [](void* w, const XML_Char*) { static_cast<WALK*>(w)->end(); });
    XML_SetCharacterDataHandler(parser, [](void* w, const XML_Char* s, int n) {
        static_cast<WALK*>(w)->characters(s, static_cast<size_t>(n));
    });
    bool ok = true;
    // Static, so the 64 KB stay off the stack and are not allocated per call; two calls at once
    // would overwrite each other's data.
    static char buf[65536];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        // A short read marks the last piece. A file of exactly 65536 bytes needs a second pass: it
        // reads 0 bytes and passes an empty final piece, which tells expat that the document is
        // over.
        bool done = n < sizeof(buf);
        if (XML_Parse(parser, buf, static_cast<int>(n), done) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        if (done)
            break;
    }
    XML_ParserFree(parser);
    fclose(f);
    return ok;
}

bool read_libxml2_sax(const char* path, EXTRACT& out) {
    WALK walk(out);
    xmlSAXHandler handler;
    memset(&handler, 0, sizeof(handler));
    // This value makes libxml2 use the namespace-aware callbacks set below. The memset before it
    // leaves the other callbacks null, so those events are dropped.
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = [](void* w, const xmlChar* name, const xmlChar*, const xmlChar*, int,
                                const xmlChar**, int, int, const xmlChar**) {
        static_cast<WALK*>(w)->start(reinterpret_cast<const char*>(name));
    };
    handler.endElementNs = [](void* w, const xmlChar*, const xmlChar*, const xmlChar*) {
        static_cast<WALK*>(w)->end();
    };
    handler.characters = [](void* w, const xmlChar* s, int n) {
        static_cast<WALK*>(w)->characters(reinterpret_cast<const char*>(s), static_cast<size_t>(n));
    };
    // CDATA arrives through its own callback; sharing the function makes it count as ordinary
    // text, as in the other peers.
    handler.cdataBlock = handler.characters;
    return xmlSAXUserParseFile(&handler, &walk, path) == 0;
}

bool read_libxml2_reader(const char* path, EXTRACT& out) {
    xmlTextReaderPtr reader = xmlReaderForFile(path, nullptr, 0);
    if (!reader)
        return false;
    WALK walk(out);
    int status;
    // xmlTextReaderRead returns 1 for each node, 0 at the end of the document and a negative value
    // on an error, so only a final 0 counts as success.
    while ((status = xmlTextReaderRead(reader)) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT:
                walk.start(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader)));
                // An element written as <x/> yields no end node, so it is closed here; otherwise
                // it would stay open and become the parent of whatever follows.
                if (xmlTextReaderIsEmptyElement(reader))
                    walk.end();
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA: {
                // The string belongs to the reader and holds only until the next read; WALK copies
                // it.
                const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader));
                walk.characters(value, strlen(value));
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                walk.end();
                break;
            default:
                break;
        }
    }
    xmlFreeTextReader(reader);
    return status == 0;
}

// Visits the finished tree depth first and replays it as start and end calls, one level of
// recursion for each level of nesting. Nodes other than elements are skipped, because the text is
// fetched from the element itself.
void walk_pugixml(const pugi::xml_node& node, WALK& walk) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        walk.start(child.name());
        walk_pugixml(child, walk);
        // child_value gives the content of the first text or CDATA child, or "" when there is
        // none, so the text buffer filled by characters() is not used for this peer.
        walk.end_with_text(child.child_value());
    }
}

bool read_pugixml(const char* path, EXTRACT& out) {
    pugi::xml_document document;
    // The whole document is parsed into a tree before the walk begins, so this peer's time
    // includes building and freeing that tree.
    if (!document.load_file(path))
        return false;
    WALK walk(out);
    walk_pugixml(document, walk);
    return true;
}

// ---- The files.

std::string insert_after(const std::string& text, const std::string& tag,
                         const std::string& addition) {
    // Only the first occurrence counts. The callers' tags end in a newline, so the fixture must
    // have a line break right after the start tag.
    size_t at = text.find(tag);
    if (at == std::string::npos) {
        fprintf(stderr, "fixture has no %s\n", tag.c_str());
        exit(2);
    }
    std::string result = text;
    result.insert(at + tag.size(), addition);
    return result;
}

// The fixture grown to about `bytes` with entries in its project preferences.
std::string with_preferences(const std::string& fixture, size_t bytes) {
    std::string extra;
    // Stops at the first entry that reaches `bytes`, so the result overshoots by less than one
    // entry. A fixture that is already large enough gets no additions.
    for (int i = 0; fixture.size() + extra.size() < bytes; ++i) {
        // Each entry adds three elements (setting, name, value), which both our count and the
        // peers' must include. The value is one letter repeated 40 times: entry 27 gets 'b', as 27
        // % 26 is 1.
        extra += "<setting id=\"" + std::to_string(i) + "\"><name>option_" + std::to_string(i) +
                 "</name><value>" + std::string(40, static_cast<char>('a' + i % 26)) +
                 "</value></setting>\n";
    }
    return insert_after(fixture, "<project_preferences>\n", extra);
}

// The fixture grown to about `bytes` with venue sections, none of them the host's.
std::string with_venues(const std::string& fixture, size_t bytes) {
    std::string extra;
    for (int i = 0; fixture.size() + extra.size() < bytes; ++i) {
        // The limit cycles from 1 to 100: entry 0 gets 1, entry 99 gets 100 and entry 100 starts
        // again at 1. Its parent is the venue, so the peers do not take it for the global
        // cpu_usage_limit.
        extra += "    <venue name=\"site_" + std::to_string(i) + "\">\n        <cpu_usage_limit>" +
                 std::to_string(i % 100 + 1) +
                 ".000000</cpu_usage_limit>\n        <max_bytes_sec_down>" +
                 std::to_string(1000 * i) +
                 ".000000</max_bytes_sec_down>\n        <run_if_user_active>1"
                 "</run_if_user_active>\n        <work_buf_min_days>0.500000"
                 "</work_buf_min_days>\n    </venue>\n";
    }
    return insert_after(fixture, "<global_preferences>\n", extra);
}

struct VARIANT {
    const char* name;
    std::string text;
};

std::vector<VARIANT>& variants() {
    // Built on the first call and kept until the process ends. The registered benchmarks hold
    // references to these elements, so the vector must not be resized after register_all.
    static std::vector<VARIANT> all = [] {
        std::string fixture = read_bench_file(INIT_DATA_FIXTURE);
        return std::vector<VARIANT>{
            {"fixture_13k", fixture},
            {"preferences_51k", with_preferences(fixture, 51 * 1024)},
            {"venues_51k", with_venues(fixture, 51 * 1024)},
            {"preferences_1m", with_preferences(fixture, 1024 * 1024)},
            {"venues_1m", with_venues(fixture, 1024 * 1024)},
        };
    }();
    return all;
}

using PEER = bool (*)(const char* path, EXTRACT& out);

EXTRACT ours_once(const std::string& benchmark, const char* path) {
    APP_INIT_DATA aid;
    // A file that our own reader rejects ends the run here, before a peer is compared with an
    // empty record.
    require_agreement(read_ours(path, aid), benchmark, "whether the file reads (ours)");
    return extract_ours(aid);
}

void check_peer(const std::string& benchmark, const EXTRACT& ours, const EXTRACT& peer) {
    // An empty string means agreement; otherwise it names the key and shows both values, ours
    // first, and goes into the message that ends the run.
    std::string diff = difference(ours, peer);
    require_agreement(diff.empty(), benchmark, diff);
}

// The library may call this several times while it settles on an iteration count. Each call writes
// its own temporary file and reads a reference, both outside the timed loop.
void run_ours(benchmark::State& state, const VARIANT& variant, const std::string& benchmark) {
    BENCH_FILE file(variant.text);
    EXTRACT reference = ours_once(benchmark, file.path.c_str());
    // One record serves all passes, so the check after the loop also shows that parsing into a
    // filled record gives the same values as parsing into a new one.
    APP_INIT_DATA aid;
    for (auto _ : state) {
        if (!read_ours(file.path.c_str(), aid)) {
            // SkipWithError does not leave the loop by itself, so the return is needed.
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(aid.slot);
    }
    check_peer(benchmark, reference, extract_ours(aid));
    // Passes times file size, from which the library derives bytes per second; this makes variants
    // of different sizes comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * variant.text.size()));
}

void run_peer(benchmark::State& state, const VARIANT& variant, const std::string& benchmark,
              PEER peer) {
    BENCH_FILE file(variant.text);
    EXTRACT reference = ours_once(benchmark, file.path.c_str());
    EXTRACT first;
    require_agreement(peer(file.path.c_str(), first), benchmark, "whether the file reads");
    check_peer(benchmark, reference, first);
    EXTRACT last;
    for (auto _ : state) {
        // A fresh record for each pass, because WALK only adds to its counters: without this,
        // preference_elements would grow from pass to pass and the final check would fail.
        last = EXTRACT();
        if (!peer(file.path.c_str(), last)) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(last.elements);
    }
    check_peer(benchmark, reference, last);
    // Reports how many elements a single pass walked, as `last` holds only the final pass.
    state.counters["elements"] = static_cast<double>(last.elements);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * variant.text.size()));
}

void register_all() {
    struct NAMED_PEER {
        const char* name;
        PEER peer;
    };
    static const NAMED_PEER peers[] = {
        {"expat", read_expat},
        {"libxml2_sax", read_libxml2_sax},
        {"libxml2_reader", read_libxml2_reader},
        {"pugixml", read_pugixml},
    };
    for (const VARIANT& variant : variants()) {
        // Names have the form init_data/<variant>/<reader>, for example init_data/venues_1m/expat,
        // so a filter can select by file or by reader.
        std::string prefix = std::string("init_data/") + variant.name + "/";
        std::string name = prefix + "vamorin";
        benchmark::RegisterBenchmark(
            name.c_str(),
            [&variant, name](benchmark::State& state) { run_ours(state, variant, name); })
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", least);
        for (const NAMED_PEER& p : peers) {
            std::string peer_name = prefix + p.name;
            // Copied so that the lambda captures the function pointer and the name by value; the
            // lambda runs long after this loop has ended. Only the variant is held by reference.
            PEER peer = p.peer;
            benchmark::RegisterBenchmark(peer_name.c_str(),
                                         [&variant, peer_name, peer](benchmark::State& state) {
                                             run_peer(state, variant, peer_name, peer);
                                         })
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", least);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    xmlInitParser();
    // Registration has to precede RunSpecifiedBenchmarks. It also loads the fixture, so an
    // unreadable fixture ends the program with status 2 before the command line is looked at.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Frees libxml2's global data, so it comes after the last benchmark that parses with it.
    xmlCleanupParser();
    return 0;
}
