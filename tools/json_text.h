#pragma once
// JSON output of the admin tools. Pure functions, any thread.
#include <string>

// `text` as a JSON string literal, quotes included: '"', '\' and control characters escaped;
// other bytes are passed through.
std::string json_string(const std::string& text);
