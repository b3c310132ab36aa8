// Bringing the job's machine into existence: registration of settings left by an earlier run,
// creation with its fixed configuration series, and the start sequence around both.
#include <cerrno>
#include <cstdio>

#include "floppy/floppy_io.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/util.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

int sata_port_count(bool iso_image, bool cache_disk) {
    if (!iso_image)
        return 1;
    return cache_disk ? 3 : 2;
}

bool acceleration_must_be_disabled(const ACCELERATION_FACTS& facts,
                                   std::vector<std::string>& reasons) {
    bool disable = false;
    if (!contains(facts.p_features, "vmx") && !contains(facts.p_features, "svm")) {
        reasons.push_back(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.\n");
        disable = true;
    }
    if (contains(facts.p_features, "hypervisor")) {
        reasons.push_back(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
        disable = true;
    }
    bool newer_client = facts.client_major != 7   ? facts.client_major > 7
                        : facts.client_minor != 2 ? facts.client_minor > 2
                                                  : facts.client_release > 16;
    if (newer_client) {
        if (facts.vm_extensions_disabled) {
            reasons.push_back(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.\n");
            disable = true;
        }
    } else if (facts.cpu_count == "1") {
        reasons.push_back(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
            "support.\n");
        reasons.push_back(
            "NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware "
            "acceleration.\n");
        disable = true;
    }
    return disable;
}

bool VBOX_MACHINE::has_machine_settings_file() {
    std::string path = slot_path(machine_name + "/" + machine_name + ".vbox");
    return path_exists(path.c_str());
}

int VBOX_MACHINE::register_machine() {
    command_target = machine_name;
    vbox_log("Register VM. (%s, slot#%d) \n", command_target.c_str(), init_data.slot);
    std::string settings = slot_path(command_target + "/" + command_target + ".vbox");
    return vbm_run(vbm_command("registervm %q ", {settings}), "register", VBM_ALL);
}

int VBOX_MACHINE::choose_forwarding_port() {
    int bound = 0;
    int retval = bind_loopback(job.pf_host_port, bound);
    if (retval == ERR_SOCKET)
        return retval;
    if (retval) {
        retval = bind_loopback(0, bound);
        if (retval)
            return retval;
    }
    job.pf_host_port = bound;
    return 0;
}

int VBOX_MACHINE::choose_remote_desktop_port() {
    int bound = 0;
    int retval = bind_loopback(0, bound);
    if (retval)
        return retval;
    remote_desktop_port = bound;
    return 0;
}

namespace {

// The tool's words for a write that found the disk full.
bool says_disk_full(const std::string& output) {
    return output.find("VERR_DISK_FULL") != std::string::npos;
}

// vbm_run for the creation steps, noting in the controller a failure for want of disk space.
int create_run(VBOX_MACHINE& vm, std::string command, const char* item, unsigned options) {
    std::string output;
    int retval = vbm_popen(command, output, item, options);
    if (retval && says_disk_full(output))
        vm.disk_full = true;
    return retval;
}

// A configuration command with the line logged before it.
struct LOGGED_COMMAND {
    std::string message;  // with its line feed
    std::string command;
    const char* item;
};

enum FAILURES { ABORT_ON_FAILURE, IGNORE_FAILURES };

// Runs `commands` in order with `options`. With ABORT_ON_FAILURE the first failure ends the series
// with its result; with IGNORE_FAILURES every command runs and the result is 0.
int run_series(VBOX_MACHINE& vm, const std::vector<LOGGED_COMMAND>& commands, unsigned options,
               FAILURES failures) {
    for (const LOGGED_COMMAND& step : commands) {
        vbox_log("%s", step.message.c_str());
        int retval = create_run(vm, step.command, step.item, options);
        if (retval && failures == ABORT_ON_FAILURE)
            return retval;
    }
    return 0;
}

// The registered machine with its name and type.
int register_new_machine(VBOX_MACHINE& vm) {
    const std::string& target = vm.command_target;
    vbox_log("Create VM. (%s, slot#%d) \n", target.c_str(), vm.init_data.slot);
    return create_run(vm,
                      vbm_command("createvm --name %q --basefolder %q --ostype %q --register",
                                  {target, working_dir(), vm.job.os_name}),
                      "create", VBM_ALL);
}

// The registered machine's description, CPUs, memory, chipset, boot order and network card (the
// cable starts unplugged), and the devices the job never needs.
int configure_base_machine(VBOX_MACHINE& vm) {
    const std::string& target = vm.command_target;
    create_run(vm, vbm_command("modifyvm %q --description %q ", {target, vm.machine_description}),
               "modifydescription", VBM_LOG_TRACE);

    int retval = run_series(
        vm,
        {
            {"Setting CPU Count for VM. (" + vm.cpu_count + ")\n",
             vbm_command("modifyvm %q --cpus %n ", {target, vm.cpu_count}), "modifycpu"},
            {"Setting Memory Size for VM. (" + vm.job.memory_size_mb + "MB)\n",
             vbm_command("modifyvm %q --memory %n ", {target, vm.job.memory_size_mb}), "modifymem"},
            {"Setting Chipset Options for VM.\n",
             vbm_command("modifyvm %q --acpi on --ioapic on ", {target}), "modifychipset"},
            {"Setting Boot Options for VM.\n",
             vbm_command("modifyvm %q --boot1 disk --boot2 none --boot3 none --boot4 none ",
                         {target}),
             "modifyboot"},
            {"Setting Network Configuration for VM.\n",
             vbm_command("modifyvm %q --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                         {target}),
             "modifynetwork"},
        },
        VBM_ALL, ABORT_ON_FAILURE);
    if (retval)
        return retval;

    // A VirtualBox without one of these devices is not a failure.
    return run_series(
        vm,
        {
            {"Disabling USB Support for VM.\n", vbm_command("modifyvm %q --usb off ", {target}),
             "modifyusb"},
            {"Disabling COM Port Support for VM.\n",
             vbm_command("modifyvm %q --uart1 off --uart2 off ", {target}), "modifycom"},
            {"Disabling LPT Port Support for VM.\n",
             vbm_command("modifyvm %q --lpt1 off --lpt2 off ", {target}), "modifylpt"},
            {"Disabling Audio Support for VM.\n",
             vbm_command("modifyvm %q --audio none ", {target}), "modifyaudio"},
            {"Disabling Clipboard Support for VM.\n",
             vbm_command("modifyvm %q --clipboard disabled ", {target}), "modifyclipboard"},
            {"Disabling Drag and Drop Support for VM.\n",
             vbm_command("modifyvm %q --draganddrop disabled ", {target}), "modifydragdrop"},
        },
        VBM_LOG_TRACE, IGNORE_FAILURES);
}

// Switches hardware acceleration off when the host or the client cannot use it; a 64-bit guest
// needs it, so there the same finding is ERR_INVALID_PARAM.
int decide_acceleration(VBOX_MACHINE& vm) {
    ACCELERATION_FACTS facts;
    facts.p_features = vm.init_data.p_features;
    facts.client_major = vm.init_data.major_version;
    facts.client_minor = vm.init_data.minor_version;
    facts.client_release = vm.init_data.release;
    facts.vm_extensions_disabled = vm.init_data.vm_extensions_disabled;
    facts.cpu_count = vm.cpu_count;
    std::vector<std::string> reasons;
    bool disable = acceleration_must_be_disabled(facts, reasons);
    for (const std::string& reason : reasons) vbox_log("%s", reason.c_str());
    if (!disable)
        return 0;
    if (job_needs_acceleration(vm.job)) {
        vbox_log(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.\n");
        return ERR_INVALID_PARAM;
    }
    vbox_log("Disabling hardware acceleration support for virtualization.\n");
    return create_run(vm, vbm_command("modifyvm %q --hwvirtex off ", {vm.command_target}),
                      "VT-x/AMD-V support", VBM_ALL);
}

// The disk controller (with the floppy controller when the job has a floppy) and the disks: the
// ISO image on port 1 with the cache disk on port 0, or else the job's disk image on port 0.
int attach_storage(VBOX_MACHINE& vm) {
    const std::string& target = vm.command_target;
    const VBOX_JOB& job = vm.job;
    vbox_log("Adding storage controller to VM.\n");
    std::string controller = vbm_command(
        "storagectl %q --name \"Hard Disk Controller\" --add %q --controller %q --hostiocache off ",
        {target, job.vm_disk_controller_type, job.vm_disk_controller_model});
    if (job.vm_disk_controller_type == "sata" || job.vm_disk_controller_type == "SATA") {
        controller += vbm_command("--sataportcount %n",
                                  {std::to_string(sata_port_count(job.enable_isocontextualization,
                                                                  job.enable_cache_disk))});
    }
    int retval = create_run(vm, controller, "add storage controller (fixed disk)", VBM_ALL);
    if (retval)
        return retval;

    if (job.enable_floppyio) {
        retval = create_run(
            vm, vbm_command("storagectl %q --name \"Floppy Controller\" --add floppy ", {target}),
            "add storage controller (floppy)", VBM_ALL);
        if (retval)
            return retval;
    }

    std::vector<LOGGED_COMMAND> disks;
    if (job.enable_isocontextualization) {
        disks.push_back({"Adding virtual ISO 9660 disk drive to VM. (" + vm.iso_image_file + ")\n",
                         vbm_command("storageattach %q --storagectl \"Hard Disk Controller\" "
                                     "--port 1 --device 0 --type dvddrive --medium %q ",
                                     {target, slot_path(vm.iso_image_file)}),
                         "storage attach (ISO 9660 image)"});
        if (job.enable_cache_disk) {
            disks.push_back(
                {"Adding virtual cache disk drive to VM. (" + vm.cache_disk_file + ")\n",
                 vbm_command("storageattach %q --storagectl \"Hard Disk Controller\" "
                             "--port 0 --device 0 --type hdd --setuuid \"\" "
                             "--medium %q ",
                             {target, slot_path(vm.cache_disk_file)}),
                 "storage attach (cached disk)"});
        }
    } else {
        disks.push_back({"Adding virtual disk drive to VM. (" + vm.disk_image_file + ")\n",
                         vbm_command("storageattach %q --storagectl \"Hard Disk Controller\" "
                                     "--port 0 --device 0 --type hdd --setuuid \"\" --medium %q ",
                                     {target, slot_path(vm.disk_image_file)}),
                         "storage attach (fixed disk)"});
    }
    return run_series(vm, disks, VBM_ALL, ABORT_ON_FAILURE);
}

// The group whose limit the network throttle adjusts; VirtualBox 4.2.0 and older have none.
int add_bandwidth_group(VBOX_MACHINE& vm) {
    if (!vm.virtualbox_newer_than(4, 2, 0))
        return 0;
    const std::string& target = vm.command_target;
    vbox_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    int retval = create_run(vm,
                            vbm_command("bandwidthctl %q add %q --type network --limit 1024G ",
                                        {target, target + "_net"}),
                            "network throttle group (add)", VBM_ALL);
    if (retval)
        return retval;
    // A group limits nothing until the network card is attached to it.
    return create_run(
        vm, vbm_command("modifyvm %q --nicbandwidthgroup1 %q ", {target, target + "_net"}),
        "network throttle group (attach)", VBM_ALL);
}

// With enable_floppyio: the floppy channel's image file, attached as the floppy drive.
int attach_floppy(VBOX_MACHINE& vm) {
    if (!vm.job.enable_floppyio)
        return 0;
    vm.floppy.reset(new FloppyIO(vm.floppy_image_file.c_str(), 0));
    if (!vm.floppy->ready()) {
        vbox_log("Creating virtual floppy image failed.\n");
        vbox_log("Error Code '%d' Error Message '%s'\n", vm.floppy->error_code,
                 vm.floppy->error_text.c_str());
        int error = vm.floppy->stream.error();
        if (error == ENOSPC || error == EDQUOT)
            vm.disk_full = true;
        return ERR_FWRITE;
    }
    vbox_log("Adding virtual floppy disk drive to VM.\n");
    return create_run(vm,
                      vbm_command("storageattach %q --storagectl \"Floppy Controller\" "
                                  "--port 0 --device 0 --medium %q ",
                                  {vm.command_target, slot_path(vm.floppy_image_file)}),
                      "storage attach (floppy disk)", VBM_ALL);
}

// With enable_network: the cable plugged in and, for a guest port, the forwarding rule from a
// loopback host port (chosen here when the job gives none).
int connect_network(VBOX_MACHINE& vm) {
    if (!vm.job.enable_network)
        return 0;
    vm.set_network_access(NETWORK_ON);
    if (!vm.job.pf_guest_port)
        return 0;
    if (!vm.job.pf_host_port) {
        int retval = vm.choose_forwarding_port();
        if (retval)
            return retval;
    } else {
        // The job's port is kept (its peers and the checkpoint file rely on it), but an admin
        // should see why the forwarded service may not answer.
        int bound = 0;
        if (bind_loopback(vm.job.pf_host_port, bound) != 0) {
            vbox_log(
                "WARNING: Forwarding port %d cannot be bound on 127.0.0.1 (in use?); it is kept, "
                "and the forwarded service may not answer.\n",
                static_cast<int>(vm.job.pf_host_port));
        }
    }
    vbox_log("Enabling VM firewall rules.\n");
    char rule[64];
    snprintf(rule, sizeof(rule), "vamorin,tcp,127.0.0.1,%d,,%d",
             static_cast<int>(vm.job.pf_host_port), static_cast<int>(vm.job.pf_guest_port));
    return create_run(vm, vbm_command("modifyvm %q --natpf1 %q ", {vm.command_target, rule}),
                      "add updated port forwarding rule", VBM_ALL);
}

// With enable_remotedesktop and the extension pack: the remote desktop server on a free loopback
// port. Without the pack the job runs without it.
int enable_remote_desktop(VBOX_MACHINE& vm) {
    if (!vm.job.enable_remotedesktop)
        return 0;
    vbox_log("Enabling remote desktop for VM.\n");
    if (!vm.has_remote_desktop_extension()) {
        vbox_log("Required extension pack not installed, remote desktop not enabled.\n");
        return 0;
    }
    int retval = vm.choose_remote_desktop_port();
    if (retval)
        return retval;
    // No authentication is asked for, so the server listens on loopback only, where the port was
    // chosen and where the client is told to connect.
    return create_run(vm,
                      vbm_command("modifyvm %q --vrde on --vrdeextpack default "
                                  "--vrdeauthlibrary default --vrdeauthtype null "
                                  "--vrdeport %n --vrdeaddress 127.0.0.1 ",
                                  {vm.command_target, std::to_string(vm.remote_desktop_port)}),
                      "remote desktop", VBM_ALL);
}

// With enable_shared_directory: the slot's "shared" directory, seen by the guest as "shared".
int add_shared_folder(VBOX_MACHINE& vm) {
    if (!vm.job.enable_shared_directory)
        return 0;
    vbox_log("Enabling shared directory for VM.\n");
    return create_run(vm,
                      vbm_command("sharedfolder add %q --name \"shared\" --hostpath %q",
                                  {vm.command_target, slot_path("shared")}),
                      "enable shared dir", VBM_ALL);
}

}  // namespace

int VBOX_MACHINE::create_machine() {
    command_target = machine_name;
    int retval = register_new_machine(*this);
    if (retval)
        return retval;
    // In this order; each step's failure ends the creation with its result.
    static int (*const steps[])(VBOX_MACHINE&) = {
        configure_base_machine, decide_acceleration, attach_storage,        add_bandwidth_group,
        attach_floppy,          connect_network,     enable_remote_desktop, add_shared_folder,
    };
    for (auto step : steps) {
        retval = step(*this);
        if (retval) {
            // Left registered, the half-built machine would be started without its disk by the
            // next run, which skips the creation of a registered machine. Whoever decides how
            // the job ends removes it: once, with its media or without them.
            half_built = true;
            return retval;
        }
    }
    return 0;
}

namespace {

// A start step's result as the start-failure rules see it: a command that hung is its own case,
// and so is a creation that ran out of disk space.
int start_result(const VBOX_MACHINE& vm, int retval) {
    if (retval == ERR_TIMEOUT)
        return VBOX_RESULT_COMMAND_HUNG;
    if (retval && vm.disk_full)
        return VBOX_RESULT_DISK_FULL;
    return retval;
}

}  // namespace

int VBOX_MACHINE::prepare_and_start(START_FROM from) {
    int retval = check_registration();
    if (retval == ERR_TIMEOUT)
        return VBOX_RESULT_ENVIRONMENT_UNCLEAN;
    if (retval == ERR_NOT_FOUND) {
        if (has_machine_settings_file()) {
            retval = register_machine();
        } else {
            bool hung_query = false;
            if (is_disk_known_to_virtualbox(&hung_query)) {
                retval = remove_stale_machine();
                if (retval)
                    return start_result(*this, retval);
            }
            if (hung_query)
                return VBOX_RESULT_COMMAND_HUNG;
            retval = create_machine();
        }
        if (retval)
            return start_result(*this, retval);
    }
    if (register_only)
        return ERR_FOPEN;

    command_target = machine_name;
    poll_state(STATE_CHANGES_UNLOGGED);
    if (online) {
        retval = power_off();
        if (retval == ERR_TIMEOUT)
            return VBOX_RESULT_COMMAND_HUNG;
        if (retval)
            return ERR_PROCESS_DIDNT_EXIT;
    }
    if (from == START_FROM_SNAPSHOT) {
        retval = restore_checkpoint_snapshot();
        if (retval)
            return start_result(*this, retval);
    }
    return start_machine();
}
