/*
 * Turns scenario text into steps sorted by time. parse_scenario strips comments and cuts the text
 * at line ends and semicolons; for each piece take_time removes the time from the words and
 * parse_action turns the rest into the fields of a step. The first error ends the parse with a
 * reason, and the caller's steps are then unchanged, because new ones are added only after all
 * pieces were accepted.
 */
#include "sim/client/client_scenario.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "sim/client/client_numbers.h"
#include "sim/client/client_result.h"

namespace {

// Runs of white space count as one separator, so no word is ever empty. The casts matter because
// isspace is undefined for negative char values.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A whole decimal number, optionally followed by "s": true with `value` set.
bool parse_number(const std::string& word, double& value, bool allow_suffix) {
    if (word.empty())
        return false;
    std::string digits = word;
    // The size test keeps a lone "s" from becoming an empty string, whose first character is
    // looked at next.
    if (allow_suffix && digits.size() > 1 && digits.back() == 's')
        digits.pop_back();
    // Refuses signs and words such as "inf" or "nan" before the conversion, so "-1" is no number
    // here while "5s" with the suffix allowed is 5.
    if (!isdigit(static_cast<unsigned char>(digits[0])) && digits[0] != '.')
        return false;
    return convert_double(digits, value);
}

// Takes the time off `words`: "at T [s] ..." at the front, or "... at T [s]" at the back.
bool take_time(std::vector<std::string>& words, double& at) {
    if (words.size() >= 2 && words[0] == "at" && parse_number(words[1], at, true)) {
        // Drops a detached unit too: "at 5 s quit" loses three words, "at 5s quit" two, and both
        // leave "quit".
        size_t drop = (words.size() >= 3 && words[2] == "s") ? 3 : 2;
        words.erase(words.begin(), words.begin() + static_cast<long>(drop));
        return true;
    }
    size_t n = words.size();
    // The detached unit at the back: in "quit at 5 s" the 5 is the second word from the end, and
    // one word is kept. The number may not carry an "s" of its own here.
    if (n >= 3 && words[n - 1] == "s" && words[n - 3] == "at" &&
        parse_number(words[n - 2], at, false)) {
        words.resize(n - 3);
        return true;
    }
    if (n >= 2 && words[n - 2] == "at" && parse_number(words[n - 1], at, true)) {
        words.resize(n - 2);
        return true;
    }
    return false;
}

// Puts single spaces between the words, whatever spacing the scenario had.
std::string join(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from)
            out += ' ';
        out += words[i];
    }
    return out;
}

// Fills the action of `step` from `words` (the step without its time). Returns an empty string,
// or the reason the words are not an action.
std::string parse_action(const std::vector<std::string>& words, SCENARIO_STEP& step) {
    if (words.empty())
        return "no action";
    const std::string& verb = words[0];
    size_t n = words.size();
    // Verbs that stand for one fixed control message and take no argument.
    static const struct {
        const char* word;
        const char* message;
    } controls[] = {
        {"suspend", "<suspend/>"},
        {"resume", "<resume/>"},
        {"quit", "<quit/>"},
        {"abort", "<abort/>"},
    };
    for (const auto& c : controls) {
        if (verb == c.word) {
            if (n != 1)
                return "'" + verb + "' takes no argument";
            step.action = STEP_CONTROL;
            step.text = c.message;
            return "";
        }
    }
    if (verb == "control") {
        if (n < 2)
            return "'control' needs a message";
        step.action = STEP_CONTROL;
        // The message is rebuilt from words, so runs of spaces in it shrink to one. It cannot
        // contain ';' or '#', which parse_scenario has already cut at.
        step.text = join(words, 1);
        return "";
    }
    if (verb == "reread") {
        // Checks the form only: "a=" passes, "=b" does not. With no items at all the step just
        // sends the message.
        for (size_t i = 1; i < n; ++i) {
            size_t eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                return "'reread' takes NAME=VALUE items, not '" + words[i] + "'";
            }
            step.assignments.push_back(words[i]);
        }
        step.action = STEP_REREAD;
        step.text = "<reread_app_info/>";
        return "";
    }
    if (verb == "network") {
        if (n != 2 || (words[1] != "suspend" && words[1] != "resume")) {
            return "expected 'network suspend' or 'network resume'";
        }
        step.action = STEP_NETWORK;
        // For this action `on` means that the network is suspended, not that it is available.
        step.on = words[1] == "suspend";
        return "";
    }
    if (verb == "wss" || verb == "max_wss") {
        double value = 0;
        if (n != 2 || !parse_number(words[1], value, false))
            return "'" + verb + "' needs a number";
        step.action = verb == "wss" ? STEP_WSS : STEP_MAX_WSS;
        step.value = value;
        return "";
    }
    // Any other use of "stop" or "start" falls through to the unknown action at the end.
    if ((verb == "stop" || verb == "start") && n == 2 && words[1] == "heartbeats") {
        step.action = STEP_HEARTBEATS;
        step.on = verb == "start";
        return "";
    }
    if (verb == "kill") {
        if (n > 2)
            return "'kill' takes at most a signal";
        step.action = STEP_KILL;
        step.signal = n == 2 ? parse_signal(words[1]) : SIGTERM;
        // Zero is parse_signal's answer for an unknown word. The default SIGTERM is not zero, so
        // words[1] exists whenever this message is built.
        if (step.signal == 0)
            return "unknown signal '" + words[1] + "'";
        return "";
    }
    if (verb == "exit") {
        if (n != 1)
            return "'exit' takes no argument";
        step.action = STEP_EXIT;
        return "";
    }
    return "unknown action '" + verb + "'";
}

}  // namespace

// Accepts a number or a name and returns 0 for anything else, which works as an error value
// because no signal has that number.
int parse_signal(const std::string& word) {
    if (word.empty())
        return 0;
    if (isdigit(static_cast<unsigned char>(word[0]))) {
        char* end = nullptr;
        long v = strtol(word.c_str(), &end, 10);
        // The whole word must be a number from 1 to 64: "9" gives 9, while "9x", "0" and "65" give
        // 0. A number too large for long comes back as the largest long and fails the same test.
        return (*end || v < 1 || v > 64) ? 0 : static_cast<int>(v);
    }
    std::string name = word;
    // Makes "sigterm", "SIGTERM" and "term" equal, as the table is compared without regard to
    // case. A bare "SIG" is left whole and matches nothing.
    if (name.size() > 3 && strncasecmp(name.c_str(), "SIG", 3) == 0)
        name = name.substr(3);
    static const struct {
        const char* name;
        int number;
    } table[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
        {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},
        {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
        {"SYS", SIGSYS},
    };
    for (const auto& entry : table) {
        if (strcasecmp(name.c_str(), entry.name) == 0)
            return entry.number;
    }
    return 0;
}

int parse_scenario(const std::string& text, std::vector<SCENARIO_STEP>& steps, std::string& error) {
    std::vector<SCENARIO_STEP> parsed;
    // Comments run to the end of the line, across any ';' in them.
    std::vector<std::string> pieces;
    size_t line_start = 0;
    // The "<=" lets a last line without a newline through; line_start then moves past the size and
    // ends the loop. The inner loop does the same for semicolons. Both can yield empty pieces,
    // which are skipped below.
    while (line_start <= text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        size_t pos = 0;
        while (pos <= line.size()) {
            size_t end = line.find(';', pos);
            if (end == std::string::npos)
                end = line.size();
            pieces.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    for (const std::string& raw : pieces) {
        std::vector<std::string> words = split_words(raw);
        if (words.empty())
            continue;

        SCENARIO_STEP step;
        if (!take_time(words, step.at)) {
            // take_time may already have shortened `words`, so the messages split the raw piece
            // again to show the whole step.
            error = "scenario step '" + join(split_words(raw), 0) + "': no time ('at SECONDS')";
            return CLIENT_BAD_USAGE;
        }
        std::string reason = parse_action(words, step);
        if (!reason.empty()) {
            error = "scenario step '" + join(split_words(raw), 0) + "': " + reason;
            return CLIENT_BAD_USAGE;
        }
        // The text of the action without its time, as the "action" record shows it.
        step.step = join(words, 0);
        parsed.push_back(step);
    }
    steps.insert(steps.end(), parsed.begin(), parsed.end());
    // Sorts the new steps together with those already there. A stable sort keeps steps of equal
    // time in the order given: "at 5 quit; at 1 suspend; at 5 exit" becomes suspend, quit, exit.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const SCENARIO_STEP& a, const SCENARIO_STEP& b) { return a.at < b.at; });
    return 0;
}
