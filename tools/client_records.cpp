/*
 * Turns the client's JSON lines into samples and event times. read_client_records cuts the text
 * into lines and asks json_field for the values it needs; json_field searches for the key as text
 * and does not parse the JSON. Lines of other kinds are skipped.
 */
#include "tools/client_records.h"

#include <cstdlib>

std::string json_field(const std::string& line, const std::string& key) {
    // The colon must directly follow the quoted key: "t":12.5 is found, "t" : 12.5 is not.
    std::string pattern = "\"" + key + "\":";
    size_t at = line.find(pattern);
    if (at == std::string::npos)
        return "";
    at += pattern.size();
    if (at < line.size() && line[at] == '"') {
        std::string value;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        return value;
    }
    size_t end = line.find_first_of(",}", at);
    std::string value = line.substr(at, end == std::string::npos ? end : end - at);
    return value == "null" ? "" : value;
}

CLIENT_RECORDS read_client_records(const std::string& text) {
    CLIENT_RECORDS records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string kind = json_field(line, "kind");
        // A missing field comes back as "", which atof turns into 0.
        double t = atof(json_field(line, "t").c_str());
        if (kind == "status") {
            CLIENT_SAMPLE sample;
            sample.t = t;
            sample.cpu = atof(json_field(line, "current_cpu_time").c_str());
            sample.fraction = atof(json_field(line, "fraction_done").c_str());
            records.samples.push_back(sample);
        } else if (kind == "trickle_up") {
            records.trickles.push_back(t);
        } else if (kind == "action") {
            records.requests.push_back(t);
        } else if (kind == "exit") {
            records.exited = true;
            records.exit_t = t;
        } else if (kind == "timeout") {
            records.timed_out = true;
        }
    }
    return records;
}
