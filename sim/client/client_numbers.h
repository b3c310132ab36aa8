#pragma once
// Number conversion shared by the client stand-in's command line, settings and scenarios.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

// True with `out` set when all of `text` is one finite decimal number; `out` untouched otherwise.
inline bool convert_double(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}
