#pragma once
// The diagnosis of vamorin-explain: how the last run in a stderr.txt ended, the line that caused
// it, the result code behind it and the document section that explains it. Pure functions, any
// thread.
#include <string>
#include <vector>

#include "tools/log_reader.h"

enum ENDING_KIND {
    ENDING_FINISHED,   // tavro_finish(0): the job is complete
    ENDING_TEMPORARY,  // a temporary exit: the client runs the job again later
    ENDING_ERROR,      // tavro_finish with an error status: the job fails
    ENDING_CRASH,      // the wrapper crashed on a signal
    ENDING_NONE,       // the log stops without an ending: killed, or still running
};

struct DIAGNOSIS {
    ENDING_KIND kind = ENDING_NONE;
    std::string title;    // short name of the ending, such as "premature shutdown"
    std::string meaning;  // what happened, for an admin
    std::string advice;   // what to do
    std::string doc;      // document section, such as "docs/endings.md#premature-shutdown"
    std::string reason;   // a temporary exit's reason as the wrapper gives it; may be empty
    int cause_line = 0;   // the line that shows the cause; 0 when none does
    std::string cause_text;
    bool has_status = false;  // tavro_finish was called
    int status = 0;           // its status
    int exit_status = -1;     // the process exit status it gives; -1 when not known
    bool has_code = false;    // a result code is behind the ending
    int code = 0;
    std::string code_text;  // describe_result_code(code)
    std::string code_item;  // the failed operation that returned it, if any
    int code_line = 0;
    // The VM log's code behind a failed start or a stop ("VERR_SVM_DISABLED"), from the failed
    // command's output or the printed VM log's "Power up failed (vrc=...)"; empty when none.
    std::string vm_code;
    std::string vm_code_text;  // describe_vm_log_code(vm_code)
    int vm_code_line = 0;
    // A command the printed trace counts as a success (Exit Code: 0) although the tool printed an
    // error: often the real cause of a later failure.
    int hidden_line = 0;
    std::string hidden_command;
    std::string hidden_output;   // the tool's first error line
    int hidden_output_line = 0;  // its line number
};

// Diagnoses the last run of `log`; a log without runs gives ENDING_NONE with a note.
DIAGNOSIS diagnose_job_log(const JOB_LOG& log);

// Every document section a diagnosis can point to.
std::vector<std::string> diagnosis_documents();

// "finished", "temporary exit", "error", "crash", "no ending".
const char* ending_kind_name(ENDING_KIND kind);

// An ending's name with its title, "error: start failure"; the title alone is left out where it
// repeats the kind ("crash").
std::string ending_title(ENDING_KIND kind, const std::string& title);
