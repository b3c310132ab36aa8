#pragma once
// The client's description of the host ("host_info" in init_data.xml): processor, memory, disk,
// operating system, the installed VirtualBox version, measured speeds, and the GPUs and OpenCL
// CPU devices. Filled at start-up (and on a re-read) on the main thread; the VM controller reads
// it when it prepares the machine. Never written back by the job.
#include "ipc/coprocs.h"

struct XML_SCANNER;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;           // the offset as the client reports it; default 0
    char domain_name[256];  // host name
    char ip_addr[256];
    char host_cpid[64];  // cross-project host identifier
    int p_ncpus;         // logical processors; default 0
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];          // space-separated flags, stored in lower case
    double p_fpops;                 // floating-point ops per second, never negative
    double p_iops;                  // integer ops per second, never negative
    double p_membw;                 // memory bandwidth, never negative
    double p_calculated;            // when the speeds were measured, seconds since the epoch
    bool p_vm_extensions_disabled;  // the client found VT-x/AMD-V unusable
    double m_nbytes;                // memory, bytes
    double m_cache;                 // processor cache, bytes
    double m_swap;                  // swap space, bytes
    double d_total;                 // disk space, bytes
    double d_free;                  // free disk space, bytes
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];  // empty when the client found none
    COPROCS coprocs;               // reset at construction only, not by clear()
    OPENCL_CPU_PROP opencl_cpu_props[MAX_OPENCL_CPU_PLATFORMS];
    int num_opencl_cpu_platforms;  // used entries of opencl_cpu_props

    HOST_INFO() { clear(); }
    // Resets every field above to 0, false or empty and empties opencl_cpu_props; leaves
    // coprocs alone.
    void clear();
    // Reads from just after <host_info> up to "/host_info". Every item, tag or text, is tested
    // against the field names; one that matches nothing is passed over without skipping its
    // contents. Fields not present keep their values. A fifth or later "opencl_cpu_prop" is
    // read and dropped. Returns 0, or ERR_XML_SYNTAX when the input ends or breaks first (what
    // was read stays). Prints nothing.
    int parse(XML_SCANNER& scanner);
};
