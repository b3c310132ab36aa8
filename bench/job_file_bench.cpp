// vbox_job.xml, a job file of about 1 KB with every element, read from its file (fopen
// included) by the driver's reader and by expat, which walks every element and takes every text
// value into the same fields. Before and after timing the two must agree on every field.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/job_file.h"
#include "vbox/vbox_job.h"

namespace {

// Times two readers of the same XML job file and checks that they produce equal results. The text
// below is written to a file, and run() drives either reader through the common READER signature,
// filling a JOB_VALUES each time. read_ours copies the fields out of a VBOX_JOB, while read_expat
// fills them from parser callbacks through EXPAT_WALK. The result of read_ours is the reference
// for both, so a reader that skips or misreads a field fails the comparison instead of just
// looking fast.
const char JOB_FILE_TEXT[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- A job of a project that runs one virtual machine a day. -->\n"
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>2048</memory_size_mb>\n"
    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
    "  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n"
    "  <job_duration>86400</job_duration>\n"
    "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
    "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
    "  <enable_network/>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_floppyio>1</enable_floppyio>\n"
    "  <enable_cache_disk>0</enable_cache_disk>\n"
    "  <enable_isocontextualization>0</enable_isocontextualization>\n"
    "  <enable_remotedesktop/>\n"
    "  <enable_vask_dataformat>0</enable_vask_dataformat>\n"
    "  <pf_guest_port>8080</pf_guest_port>\n"
    "  <pf_host_port>0</pf_host_port>\n"
    "  <copy_to_shared>input.txt</copy_to_shared>\n"
    "  <copy_to_shared>parameters.json</copy_to_shared>\n"
    "  <copy_to_shared>seed.dat</copy_to_shared>\n"
    "  <copy_to_shared>calibration_table.csv</copy_to_shared>\n"
    "  <trickle_trigger_file>result_trickle.xml</trickle_trigger_file>\n"
    "  <trickle_trigger_file>progress_trickle.xml</trickle_trigger_file>\n"
    "  <completion_trigger_file>shared/done</completion_trigger_file>\n"
    "</vbox_job>\n";

// The job's fields as both readers leave them.
struct JOB_VALUES {
    std::string os_name, memory_size_mb, controller_type, controller_model, fraction_done_filename,
        completion_trigger_file;
    double job_duration = 0, minimum_checkpoint_interval = 0;
    bool network = false, shared_directory = false, floppyio = false, cache_disk = false,
         isocontextualization = false, remotedesktop = false, vask_dataformat = false;
    long pf_guest_port = 0, pf_host_port = 0;
    std::vector<std::string> copy_to_shared, trickle_trigger_file;

    // Everything is compared exactly, with no tolerance for the doubles, and the two lists must
    // also match in order. A field added to the struct has to be added here and in both readers,
    // or a difference in it goes unnoticed.
    bool operator==(const JOB_VALUES& o) const {
        return os_name == o.os_name && memory_size_mb == o.memory_size_mb &&
               controller_type == o.controller_type && controller_model == o.controller_model &&
               fraction_done_filename == o.fraction_done_filename &&
               completion_trigger_file == o.completion_trigger_file &&
               job_duration == o.job_duration &&
               minimum_checkpoint_interval == o.minimum_checkpoint_interval &&
               network == o.network && shared_directory == o.shared_directory &&
               floppyio == o.floppyio && cache_disk == o.cache_disk &&
               isocontextualization == o.isocontextualization && remotedesktop == o.remotedesktop &&
               vask_dataformat == o.vask_dataformat && pf_guest_port == o.pf_guest_port &&
               pf_host_port == o.pf_host_port && copy_to_shared == o.copy_to_shared &&
               trickle_trigger_file == o.trickle_trigger_file;
    }
};

// The driver's reader, through its public function.
bool read_ours(const char* path, JOB_VALUES& out) {
    // A new VBOX_JOB for each call keeps values of an earlier read out of this one. When parsing
    // fails, `out` is left untouched.
    VBOX_JOB job;
    if (parse_job_file(path, job) != 0)
        return false;
    out.os_name = job.os_name;
    out.memory_size_mb = job.memory_size_mb;
    out.controller_type = job.vm_disk_controller_type;
    out.controller_model = job.vm_disk_controller_model;
    out.fraction_done_filename = job.fraction_done_filename;
    out.completion_trigger_file = job.completion_trigger_file;
    out.job_duration = job.job_duration;
    out.minimum_checkpoint_interval = job.minimum_checkpoint_interval;
    out.network = job.enable_network;
    out.shared_directory = job.enable_shared_directory;
    out.floppyio = job.enable_floppyio;
    out.cache_disk = job.enable_cache_disk;
    out.isocontextualization = job.enable_isocontextualization;
    out.remotedesktop = job.enable_remotedesktop;
    out.vask_dataformat = job.enable_vask_dataformat;
    out.pf_guest_port = job.pf_guest_port;
    out.pf_host_port = job.pf_host_port;
    out.copy_to_shared = job.copy_to_shared;
    out.trickle_trigger_file = job.trickle_trigger_file;
    return true;
}

// expat's walk: the text of each element, taken into its field at the element's end.
struct EXPAT_WALK {
    // A reference to the caller's object, so the fields are filled in place and that object must
    // outlive the parse.
    JOB_VALUES& values;
    // Character data gathered since the last start or end tag. Both kinds of tag clear it, so the
    // line breaks and indentation between elements never become part of a value.
    std::string text;

    // An empty element is a self-closing flag: true.
    static bool flag(const std::string& text) { return text.empty() || atol(text.c_str()) != 0; }

    // Matches on the element name alone, without regard to nesting. Names not listed, such as the
    // root vbox_job, fall through the chain and only have their text dropped.
    void end(const char* name) {
        JOB_VALUES& v = values;
        if (!strcmp(name, "os_name")) {
            v.os_name = text;
        } else if (!strcmp(name, "memory_size_mb")) {
            v.memory_size_mb = text;
        } else if (!strcmp(name, "vm_disk_controller_type")) {
            v.controller_type = text;
        } else if (!strcmp(name, "vm_disk_controller_model")) {
            v.controller_model = text;
        } else if (!strcmp(name, "job_duration")) {
            // The text is converted as a whole once the element ends: "86400" becomes 86400.0.
            v.job_duration = strtod(text.c_str(), nullptr);
        } else if (!strcmp(name, "minimum_checkpoint_interval")) {
            v.minimum_checkpoint_interval = strtod(text.c_str(), nullptr);
        } else if (!strcmp(name, "fraction_done_filename")) {
            v.fraction_done_filename = text;
        } else if (!strcmp(name, "enable_network")) {
            v.network = flag(text);
        } else if (!strcmp(name, "enable_shared_directory")) {
            v.shared_directory = flag(text);
        } else if (!strcmp(name, "enable_floppyio")) {
            v.floppyio = flag(text);
        } else if (!strcmp(name, "enable_cache_disk")) {
            v.cache_disk = flag(text);
        } else if (!strcmp(name, "enable_isocontextualization")) {
            v.isocontextualization = flag(text);
        } else if (!strcmp(name, "enable_remotedesktop")) {
            v.remotedesktop = flag(text);
        } else if (!strcmp(name, "enable_vask_dataformat")) {
            v.vask_dataformat = flag(text);
        } else if (!strcmp(name, "pf_guest_port")) {
            // Base 0 lets the prefix choose the radix: "8080" is read as decimal, but a leading 0x
            // would mean hexadecimal and a leading 0 octal.
            v.pf_guest_port = strtol(text.c_str(), nullptr, 0);
        } else if (!strcmp(name, "pf_host_port")) {
            v.pf_host_port = strtol(text.c_str(), nullptr, 0);
        } else if (!strcmp(name, "copy_to_shared")) {
            // Repeated elements add up in file order, so the four copy_to_shared lines give four
            // entries. Nothing empties the list first, so the caller must pass a fresh JOB_VALUES.
            v.copy_to_shared.push_back(text);
        } else if (!strcmp(name, "trickle_trigger_file")) {
            v.trickle_trigger_file.push_back(text);
        } else if (!strcmp(name, "completion_trigger_file")) {
            v.completion_trigger_file = text;
        }
        // Without this, the text of a closed element would still be there when its parent ends.
        text.clear();
    }
};

bool read_expat(const char* path, JOB_VALUES& out) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    // What the driver's reader starts from.
    out.controller_type = "ide";
    // The job text sets all three of these fields, so here they end as sata, IntelAhci and 900;
    // the defaults would show only if an element were left out.
    out.controller_model = "PIIX4";
    out.minimum_checkpoint_interval = 600;
    // The parser keeps just a pointer to this object, so it has to live until the last XML_Parse
    // call returns.
    EXPAT_WALK walk{out, std::string()};
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser,
        [](void* w, const XML_Char*, const XML_Char**) {
            static_cast<EXPAT_WALK*>(w)->text.clear();
        },
        [](void* w, const XML_Char* name) { static_cast<EXPAT_WALK*>(w)->end(name); });
    // expat may deliver one text value in several calls, for instance when it crosses a buffer
    // boundary, so the pieces are appended. They are not null-terminated, hence the explicit
    // length.
    XML_SetCharacterDataHandler(parser, [](void* w, const XML_Char* s, int n) {
        static_cast<EXPAT_WALK*>(w)->text.append(s, static_cast<size_t>(n));
    });
    char buf[4096];
    bool ok = true;
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        // A read that does not fill the buffer is taken as the end, so a file of about 1 KB needs
        // one pass. If the size were an exact multiple of 4096, the next read would return 0 bytes
        // and that empty chunk would close the document.
        bool done = n < sizeof(buf);
        // The last argument tells expat that no more input follows, which lets it report a
        // document that stops before its root element is closed.
        if (XML_Parse(parser, buf, static_cast<int>(n), done) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        if (done)
            break;
    }
    // Reached after a parse error too, since the loop is left with break, so the parser and the
    // file are released either way.
    XML_ParserFree(parser);
    fclose(f);
    return ok;
}

using READER = bool (*)(const char* path, JOB_VALUES& out);

void run(benchmark::State& state, READER reader, const char* name) {
    BENCH_FILE file(JOB_FILE_TEXT);
    JOB_VALUES reference, first;
    require_agreement(read_ours(file.path.c_str(), reference), name, "whether the file reads");
    // The && keeps a failed read from being compared; it is reported as a disagreement on the
    // fields.
    require_agreement(reader(file.path.c_str(), first) && first == reference, name,
                      "the job's fields");
    // Declared outside the loop so that the result of the final iteration is still there for the
    // check after timing.
    JOB_VALUES last;
    for (auto _ : state) {
        // Needed because read_expat appends to the lists: without the reset, the second iteration
        // would hold eight copy_to_shared entries instead of four. The cost is inside the timing
        // for both readers alike.
        last = JOB_VALUES();
        if (!reader(file.path.c_str(), last)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(last.pf_guest_port);
    }
    require_agreement(last == reference, name, "the job's fields");
    // sizeof counts the literal's terminating null, which is not part of the text, hence the - 1.
    state.counters["file_bytes"] = static_cast<double>(sizeof(JOB_FILE_TEXT) - 1);
}

void BM_JobFileVamorin(benchmark::State& state) {
    run(state, read_ours, "job_file/vamorin");
}
void BM_JobFileExpat(benchmark::State& state) {
    run(state, read_expat, "job_file/expat");
}

// The added "min" statistic is computed by `least` over the repetitions of a run, so it needs a
// run with repetitions to appear.
BENCHMARK(BM_JobFileVamorin)
    ->Name("job_file/vamorin")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_JobFileExpat)
    ->Name("job_file/expat")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);

}  // namespace

BENCHMARK_MAIN();
