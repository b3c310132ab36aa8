#pragma once
// A VBM_TRACE double: the command trace files kept in memory, by name. In place from construction
// to destruction. For targets that link the controller (vbox/).
#include <map>
#include <string>

#include "lib/seam.h"
#include "vbox/vbm_popen.h"

struct MEMORY_TRACE : VBM_TRACE {
    std::map<std::string, std::string> files;  // "vbox_trace.txt" -> what was appended

    void append(const char* name, const std::string& text) override { files[name] += text; }

  private:
    SCOPED_SEAM<VBM_TRACE> installed_{vbm_trace_seam, *this};
};
