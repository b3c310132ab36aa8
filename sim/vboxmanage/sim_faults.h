#pragma once
// Fault injection of the VBoxManage stand-in: rules read from <home>/faults.txt, one a line,
// "COUNT | PATTERN | ACTION [ARGUMENT]" (see README.md). Used once per invocation, under the
// home lock.
#include <string>
#include <vector>

namespace simvbox {

struct FAULT {
    std::string action;    // empty when no rule applies
    std::string argument;  // the rest of the action field, trimmed
};

struct FAULT_RULE {
    bool forever = false;  // COUNT was "*"
    long long count = 0;   // remaining uses when not forever
    long long skip = 0;    // matching runs still to let pass before the rule applies ("after K")
    std::string pattern;
    std::string action, argument;
    std::string line;  // the line as read, kept for lines that are not rules
    bool is_rule = false;
};

// Parses the text of a fault file; lines that are not rules are kept as they are.
std::vector<FAULT_RULE> parse_fault_rules(const std::string& text);
std::string format_fault_rules(const std::vector<FAULT_RULE>& rules);

// Finds the first live rule whose pattern matches `command` (the arguments after -q joined with
// single blanks), counts it down, rewrites the file and returns its action. A rule that still
// lets runs pass ("COUNT after K") counts its skip down instead and the search goes on. Returns
// an empty action when there is no fault file or no rule applies.
FAULT take_fault(const std::string& home, const std::string& command);

}  // namespace simvbox
