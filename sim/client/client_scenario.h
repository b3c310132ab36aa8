#pragma once
// The scenario of a client stand-in run: what the client does to the job, and when. Steps are
// separated by ';' or line ends, '#' comments run to the end of the line, and each step is
// "at TIME ACTION" or "ACTION at TIME", TIME in seconds since the job started ("5", "5s", "5 s",
// "2.5"). Main thread only.
#include <string>
#include <vector>

enum STEP_ACTION {
    STEP_CONTROL,     // send `text` on the control channel
    STEP_REREAD,      // apply `assignments` (when any), rewrite init_data.xml, send the re-read
    STEP_NETWORK,     // heartbeats carry the network suspension when `on`
    STEP_WSS,         // heartbeats carry "<wss>" with `value`
    STEP_MAX_WSS,     // heartbeats carry "<max_wss>" with `value`
    STEP_HEARTBEATS,  // heartbeats run when `on`
    STEP_KILL,        // send `signal` to the job's process
    STEP_EXIT,        // the client dies at once
};

struct SCENARIO_STEP {
    double at = 0;  // seconds since the job started, >= 0
    STEP_ACTION action = STEP_CONTROL;
    std::string text;  // STEP_CONTROL: the message ("<suspend/>", or the raw text of "control")
    bool on = false;   // STEP_NETWORK: suspended; STEP_HEARTBEATS: running
    double value = 0;  // STEP_WSS, STEP_MAX_WSS: bytes
    int signal = 0;    // STEP_KILL
    std::vector<std::string> assignments;  // STEP_REREAD: "NAME=VALUE" items, in order
    std::string step;  // the step in normal form: action words single-spaced, no time
};

// Parses `text` and appends its steps to `steps`, then sorts all of them by time, keeping the
// written order among equal times. Returns 0, or CLIENT_BAD_USAGE with `error` naming the step
// and the reason (`steps` then untouched).
int parse_scenario(const std::string& text, std::vector<SCENARIO_STEP>& steps, std::string& error);

// A signal name ("SIGSEGV", "SEGV", case ignored) or a decimal number from 1 to 64 as a signal
// number; 0 when it is neither.
int parse_signal(const std::string& word);
