#pragma once
// Persistent state of the VBoxManage stand-in: the registry of one VirtualBox home (machines and
// media), each machine's settings file, and the small runtime files through which an invocation
// and a running VM process talk. One invocation at a time works on a home (HOME_LOCK).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simvbox {

struct CONTROLLER {
    std::string name;   // "Hard Disk Controller"
    std::string bus;    // ide, sata, scsi, floppy, sas, usb, pcie, virtio
    std::string model;  // PIIX4, IntelAhci, I82078, ...
    int32_t ports = 2;
    bool host_io_cache = true;
    bool bootable = true;
};

struct ATTACHMENT {
    std::string controller;
    int32_t port = 0;
    int32_t device = 0;
    std::string type;         // hdd, dvddrive, fdd
    std::string medium_uuid;  // empty for an empty drive
    std::string location;     // absolute path of the medium
};

struct BANDWIDTH_GROUP {
    std::string name;
    std::string type;   // network or disk
    std::string limit;  // as given, for example "1024G" or "512K"
};

struct SHARED_FOLDER {
    std::string name;
    std::string host_path;
    bool read_only = false;
    bool auto_mount = false;
};

struct NAT_RULE {
    int32_t nic = 1;
    std::string name, protocol, host_ip, guest_ip;
    int32_t host_port = 0, guest_port = 0;
};

// How far a guest script has got: the step being run and the seconds of it already done, plus
// the traffic counters. `valid` is false when there is nothing to continue from.
struct PROGRESS {
    bool valid = false;
    int32_t step = 0;
    double done = 0;
    int64_t received = 0, sent = 0;
};

struct SNAPSHOT {
    std::string uuid, parent, name, description;
    double taken = 0;     // epoch seconds
    bool online = false;  // taken while the VM process ran: holds the guest's progress
    PROGRESS progress;
};

struct MACHINE {
    std::string uuid;
    std::string name;
    std::string settings_file;  // absolute: <basefolder>/<name>/<name>.vbox
    bool accessible = true;     // false when the settings file could not be read
    // Plain settings, keyed by the option name without dashes: "ostype", "cpus", "memory",
    // "description", "cableconnected1", "vrde", "vrdeport", "cpuexecutioncap", ...
    std::map<std::string, std::string> settings;
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<NAT_RULE> nat_rules;
    std::vector<SNAPSHOT> snapshots;  // in the order they were taken
    std::string current_snapshot;     // UUID, empty without snapshots
    std::string state = "poweroff";   // poweroff, saved or aborted while no VM process runs
    PROGRESS saved;                   // where the next start continues (state "saved")
    int32_t session_pid = 0;          // VM process, 0 when none
    int64_t session_start = 0;        // its start time (process_start_time)
    bool dirty = false;               // settings file must be rewritten

    std::string folder() const;   // directory of the settings file
    std::string log_dir() const;  // <folder>/Logs
    std::string setting(const std::string& key, const std::string& fallback = "") const;
    SNAPSHOT* find_snapshot(const std::string& name_or_uuid);
};

struct MEDIUM {
    std::string uuid;
    std::string kind;  // disk, dvd, floppy
    std::string location;
    std::string fingerprint;  // content_fingerprint at registration
};

// Requests from invocations to a running VM process (written by invocations, read by the VM).
struct VM_CONTROL {
    bool pause = false;
    bool power_off = false;
    bool save_state = false;
    bool hold = false;         // pause for a snapshot, while its holder runs
    int32_t holder_pid = 0;    // the invocation taking the snapshot
    int64_t holder_start = 0;  // its start time (process_start_time)
    int32_t cpu_cap = 100;
    bool cable = false;
    int64_t net_limit = 0;  // bytes per second the network card is held to, 0 for none
};

// Answers of a VM process (written by the VM process, read by invocations).
struct VM_STATUS {
    std::string state;  // starting, restoring, running, paused, gurumeditation, stopping,
                        // saving, and at the end poweroff, saved or aborted
    int32_t pid = 0;
    bool held = false;  // pause for a snapshot took effect
    PROGRESS progress;
    std::string failure;  // VERR_ code when the start failed
};

// The state of one VirtualBox home, loaded by one invocation under HOME_LOCK.
struct REGISTRY {
    std::string home;
    std::vector<MACHINE> machines;
    std::vector<MEDIUM> media;
    bool dirty = false;  // registry.txt must be rewritten

    // Reads registry.txt and every registered machine's settings file. A missing registry is an
    // empty one. Machines whose VM process has ended get their final state.
    void load(const std::string& home_dir);
    // Writes registry.txt and the settings files of dirty machines. False when a write failed.
    bool save();

    // By UUID, or by name among the machines whose settings could be read.
    MACHINE* find_machine(const std::string& name_or_uuid);
    MEDIUM* find_medium(const std::string& uuid_or_path, const std::string& kind = "");
    // Machines whose current attachments use the medium.
    std::vector<const MACHINE*> users_of(const std::string& medium_uuid) const;

    std::string control_file(const MACHINE& m) const;  // <home>/sessions/<uuid>.ctl
    std::string status_file(const MACHINE& m) const;   // <home>/sessions/<uuid>.status
    std::string busy_file(const MACHINE& m) const;     // <home>/sessions/<uuid>.busy
};

// Writes a machine's settings file (atomically); false on failure.
bool write_settings_file(const MACHINE& m);
// Reads a settings file into `m` (uuid, name and everything else); false when it cannot be
// read or is not a settings file.
bool read_settings_file(const std::string& path, MACHINE& m);

bool write_control(const std::string& path, const VM_CONTROL& c);
bool read_control(const std::string& path, VM_CONTROL& c);
bool write_status(const std::string& path, const VM_STATUS& s);
bool read_status(const std::string& path, VM_STATUS& s);

// Transient state of a machine held by one invocation ("livesnapshotting", "stopping", ...).
// `word` is empty when none is held or its holder has gone.
std::string read_busy(const std::string& path);
bool write_busy(const std::string& path, const std::string& word);

// The machine's state word as showvminfo reports it.
std::string machine_state(const REGISTRY& reg, const MACHINE& m);
// True when the machine's VM process runs.
bool session_alive(const MACHINE& m);

// An exclusive lock on <home>/.lock, held from lock() to unlock() (or process exit).
class HOME_LOCK {
  public:
    explicit HOME_LOCK(const std::string& home);
    ~HOME_LOCK();
    HOME_LOCK(const HOME_LOCK&) = delete;
    HOME_LOCK& operator=(const HOME_LOCK&) = delete;
    bool lock();  // waits; false when the lock file cannot be opened
    void unlock();
    // Closes the descriptor without touching the lock (for a forked child).
    void forget();

  private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// Appends a time-stamped line to <home>/VBoxSVC.log (created with a header when missing).
void service_log(const std::string& home, const std::string& line);

}  // namespace simvbox
