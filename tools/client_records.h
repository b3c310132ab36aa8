#pragma once
// The JSON lines the client stand-in writes (sim/client/README.md): what vamorin-explain plots
// beside a stderr.txt, and what vamorin-trial sums up. Only the fields those need are read.
// Pure functions, any thread.
#include <string>
#include <vector>

struct CLIENT_SAMPLE {
    double t = 0;         // seconds since the application started
    double cpu = 0;       // current_cpu_time reported
    double fraction = 0;  // fraction_done reported
};

struct CLIENT_RECORDS {
    std::vector<CLIENT_SAMPLE> samples;  // one per status message, in order
    std::vector<double> trickles;        // times of the trickle-up records
    std::vector<double> requests;        // times of the scenario's steps (suspend, quit, ...)
    bool exited = false;                 // an exit record was seen
    double exit_t = 0;
    bool timed_out = false;  // the stand-in's time-out killed the application
};

// The value of "key" in one JSON line as text (a string's contents unescaped only for \" and
// \\; a number as written), or "" when absent or null.
std::string json_field(const std::string& line, const std::string& key);

CLIENT_RECORDS read_client_records(const std::string& text);
