#include "sim/vboxmanage/sim_faults.h"

#include <sstream>

#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

std::vector<FAULT_RULE> parse_fault_rules(const std::string& text) {
    std::vector<FAULT_RULE> rules;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        FAULT_RULE r;
        r.line = line;
        std::string t = trim(line);
        size_t bar1 = t.find('|');
        size_t bar2 = bar1 == std::string::npos ? bar1 : t.find('|', bar1 + 1);
        if (!t.empty() && t[0] != '#' && bar2 != std::string::npos) {
            std::string count = trim(t.substr(0, bar1));
            std::string action = trim(t.substr(bar2 + 1));
            // "N after K": the rule lets K matching runs pass first.
            int64_t skip = 0;
            bool skip_ok = true;
            size_t after = count.find(" after ");
            if (after != std::string::npos) {
                skip_ok = parse_int(trim(count.substr(after + 7)), skip) && skip >= 0;
                count = trim(count.substr(0, after));
            }
            int64_t n = 0;
            if (skip_ok && (count == "*" || (parse_int(count, n) && n >= 0)) && !action.empty()) {
                r.is_rule = true;
                r.forever = count == "*";
                r.count = n;
                r.skip = skip;
                r.pattern = trim(t.substr(bar1 + 1, bar2 - bar1 - 1));
                size_t blank = action.find_first_of(" \t");
                r.action = action.substr(0, blank);
                r.argument = blank == std::string::npos ? "" : trim(action.substr(blank));
            }
        }
        rules.push_back(r);
    }
    return rules;
}

std::string format_fault_rules(const std::vector<FAULT_RULE>& rules) {
    std::string out;
    for (const FAULT_RULE& r : rules) {
        if (!r.is_rule) {
            out += r.line + "\n";
            continue;
        }
        out += (r.forever ? std::string("*") : std::to_string(r.count)) +
               (r.skip > 0 ? " after " + std::to_string(r.skip) : std::string()) + " | " +
               r.pattern + " | " + r.action + (r.argument.empty() ? "" : " " + r.argument) + "\n";
    }
    return out;
}

FAULT take_fault(const std::string& home, const std::string& command) {
    FAULT fault;
    std::string path = home + "/faults.txt";
    std::string text;
    if (!read_file(path, text))
        return fault;
    std::vector<FAULT_RULE> rules = parse_fault_rules(text);
    for (FAULT_RULE& r : rules) {
        if (!r.is_rule || (!r.forever && r.count <= 0))
            continue;
        if (!glob_match(r.pattern, command))
            continue;
        if (r.skip > 0) {
            r.skip--;
            write_file_atomic(path, format_fault_rules(rules));
            continue;
        }
        fault.action = r.action;
        fault.argument = r.argument;
        if (!r.forever) {
            r.count--;
            write_file_atomic(path, format_fault_rules(rules));
        }
        break;
    }
    return fault;
}

}  // namespace simvbox
