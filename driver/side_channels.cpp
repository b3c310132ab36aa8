#include "driver/side_channels.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "driver/driver_state.h"
#include "driver/job_runtime.h"
#include "floppy/floppy_io.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/guest_files.h"
#include "lib/parse_helpers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

// Appends one formatted line, cut to 1023 bytes.
__attribute__((format(printf, 2, 3))) void append_line(std::string& text, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

// A name of the slot as written: relative, with no ".." component (links are not looked at).
bool names_a_slot_file(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") ==
            0) {
            return false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string shared_path(const std::string& name) {
    return std::string(SHARED_DIR) + "/" + name;
}

// The admin's evidence that a result went out: one line per trickle-up handed to the client.
void log_trickle_sent(const std::string& variety, const std::string& text) {
    vbox_log("Trickle-up sent: variety '%s', %zu bytes\n", variety.c_str(), text.size());
}

// Writes `text` into the slot file `name`; false when it cannot be created or written.
bool write_descriptor(const char* name, const char* text) {
    FILE* f = open_file_retrying(name, "w");
    if (!f) {
        vbox_log("Error: could not create '%s'\n", name);
        return false;
    }
    fputs(text, f);
    fclose(f);
    return true;
}

}  // namespace

void prepare_shared_directory(const VBOX_MACHINE& vm) {
    if (path_exists(SHARED_DIR)) {
        if (!path_is_dir(SHARED_DIR)) {
            vbox_log("'shared' exists but is not a directory.\n");
        }
    } else {
        int retval = create_dir(SHARED_DIR);
        if (retval) {
            vbox_log("couldn't created shared directory: %s.\n", error_number_text(retval));
        }
    }
    for (const std::string& name : vm.job.copy_to_shared) {
        // The slot is the client's: a file there that is a link (the client links its inputs
        // from the project directory, often by absolute path) is followed. Only the name as the
        // job wrote it must stay in the slot.
        if (!names_a_slot_file(name)) {
            vbox_log(
                "refused to copy '%s' to the shared directory: the name leads outside the "
                "slot.\n",
                name.c_str());
            continue;
        }
        std::string target = shared_path(name);
        if (path_exists(target.c_str()))
            continue;
        // The target is a place in shared/, which a guest of an earlier run may have filled
        // with links: it may not lead elsewhere.
        if (resolve_guest_path(SHARED_DIR, name, target) == ERR_BAD_FILENAME) {
            vbox_log("refused to copy '%s' to the shared directory: the name leads outside it.\n",
                     name.c_str());
            continue;
        }
        if (copy_file_keeping_owner(name.c_str(), target.c_str())) {
            vbox_log("failed to copy '%s' to the shared directory.\n", name.c_str());
        } else {
            vbox_log("successfully copied '%s' to the shared directory.\n", name.c_str());
        }
    }
}

namespace {

// Deals with a trigger that read_guest_file refused with `result`. A trigger that can be
// removed (a link in its place, a FIFO, an oversized file) is removed, which is said once;
// one that cannot (a name through a link that leaves shared/, a directory) is said once per run.
void refuse_trigger(const std::string& name, int result, GUEST_FILE_NOTES& notes) {
    std::string why;
    switch (result) {
        case ERR_FILE_MISSING:
            // Nothing is there, or a link to nothing that the guest left.
            if (!path_is_symlink(shared_path(name).c_str()))
                return;
            why = "is a link to nothing";
            break;
        case ERR_BAD_FILENAME:
            why = "leads outside the shared directory";
            break;
        case ERR_BAD_FILE_FORMAT:
            why = "is not a regular file";
            break;
        default:  // ERR_FILE_TOO_BIG
            why = "is larger than a trickle-up message may be (" +
                  std::to_string(MAX_TRICKLE_BYTES) + " bytes)";
            break;
    }
    bool link = path_is_symlink(shared_path(name).c_str());
    bool removable = result != ERR_BAD_FILENAME || link;
    if (removable && remove_guest_file(SHARED_DIR, name) == 0) {
        vbox_log("trickle trigger file %s %s; removed unread\n", name.c_str(), why.c_str());
    } else if (notes.first_time("trigger " + name + " " + std::to_string(result))) {
        vbox_log("trickle trigger file %s %s; not read\n", name.c_str(), why.c_str());
    }
}

}  // namespace

void check_trickle_triggers(const VBOX_MACHINE& vm, GUEST_FILE_NOTES& notes) {
    JOB_RUNTIME& runtime = current_job_runtime();
    for (const std::string& name : vm.job.trickle_trigger_file) {
        // One trickle-up at a time: trickle_up.xml holds one message, so until the client has
        // taken the last one, this and the later triggers wait in shared/ for a later round.
        if (!runtime.trickle_up_ready())
            return;
        std::string text;
        int retval = read_guest_file(SHARED_DIR, name, MAX_TRICKLE_BYTES, text);
        if (retval == ERR_FILE_MISSING || retval == ERR_BAD_FILENAME ||
            retval == ERR_BAD_FILE_FORMAT || retval == ERR_FILE_TOO_BIG) {
            refuse_trigger(name, retval, notes);
            continue;
        }
        if (retval) {
            vbox_log("can't read trickle trigger file %s\n", name.c_str());
            text.clear();
        }
        retval = runtime.trickle_up(name.c_str(), text.c_str());
        if (retval == ERR_RETRY)
            return;
        if (retval == 0)
            log_trickle_sent(name, text);
        // An empty message is never sent; any other is kept until it is written.
        if (retval && !text.empty()) {
            vbox_log("can't send trickle trigger file %s (%d); kept for a later round\n",
                     name.c_str(), retval);
            return;
        }
        remove_guest_file(SHARED_DIR, name);
    }
}

void check_completion_trigger(VBOX_MACHINE& vm, DRIVER_STATE& state) {
    if (state.completion_seen_at != 0) {
        if (now_seconds() > state.completion_seen_at + 60) {
            // A power-off that failed or hung leaves the VM as it is: the job comes back later
            // rather than being reported complete beside a VM that still runs.
            if (vm.shutdown_and_remove() != 0)
                job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
            vm.dump_failure_logs(WITH_LOGS);
            current_job_runtime().finish(0);
        }
        return;
    }
    if (guest_file_exists(SHARED_DIR, vm.job.completion_trigger_file)) {
        state.completion_seen_at = now_seconds();
    }
}

void check_trickle_period(DRIVER_STATE& state) {
    if (state.trickle_period > state.elapsed_time - state.last_trickle_time)
        return;
    // The periodic message waits, like a trigger file, until the client took the last one.
    if (!current_job_runtime().trickle_up_ready())
        return;
    state.last_trickle_time = state.elapsed_time;
    vbox_log("Status Report: Trickle-Up Event.\n");
    char body[512];
    snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", state.elapsed_time);
    int retval = current_job_runtime().trickle_up("cpu_time", body);
    if (retval) {
        vbox_log("Sending Trickle-Up Event failed (%d).\n", retval);
    } else {
        log_trickle_sent("cpu_time", body);
    }
}

std::string floppy_contents(const VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool& ok) {
    ok = true;
    std::string text;
    if (!vm.job.enable_vask_dataformat) {
        // Only what the floppy's output area takes: the file may hold megabytes of preferences.
        size_t limit = vm.floppy && vm.floppy->out_size > 1 ? vm.floppy->out_size - 1 : 0;
        if (read_whole_file("init_data.xml", text, limit)) {
            ok = false;
            text.clear();
        }
        return text;
    }
    append_line(text, "TAVRO_USERNAME=%s\n", aid.user_name);
    append_line(text, "TAVRO_AUTHENTICATOR=%s\n", aid.authenticator);
    append_line(text, "TAVRO_USERID=%d\n", aid.userid);
    append_line(text, "TAVRO_HOSTID=%d\n", aid.hostid);
    append_line(text, "TAVRO_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    append_line(text, "TAVRO_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    return text;
}

void set_floppy_image(VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    if (!vm.job.enable_floppyio)
        return;
    bool ok;
    std::string text = floppy_contents(vm, aid, ok);
    if (!ok) {
        vbox_log("can't write init_data.xml to floppy abstration device\n");
    }
    vm.write_floppy(text);
}

void set_port_forwarding_info(const VBOX_MACHINE& vm) {
    if (vm.job.pf_guest_port == 0 || vm.job.pf_host_port == 0)
        return;
    char text[512];
    snprintf(text, sizeof(text),
             "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n"
             "    <guest_port>%d</guest_port>\n  </rule>\n</port_forwarding>\n",
             vm.job.pf_host_port, vm.job.pf_guest_port);
    write_descriptor(PORT_FORWARD_FILE, text);
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.job.pf_host_port);
    current_job_runtime().set_graphics_url(url);
}

void set_remote_desktop_info(const VBOX_MACHINE& vm) {
    if (vm.remote_desktop_port == 0)
        return;
    char text[256];
    snprintf(text, sizeof(text),
             "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
             vm.remote_desktop_port);
    write_descriptor(REMOTE_DESKTOP_FILE, text);
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    current_job_runtime().set_desktop_addr(addr);
}
