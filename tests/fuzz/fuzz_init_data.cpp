// The init-data reader on arbitrary init_data.xml contents: the record and every nested one (host,
// preferences with venues and day schedules, proxy, coprocessors, project preferences).
#include <cstdint>
#include <cstring>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A bounded text field holds a terminator within its size.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return memchr(field, 0, N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = open_input_stream(data, size);
    APP_INIT_DATA aid;
    int result = parse_init_data_file(f, aid);
    fclose(f);
    FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX || result == ERR_MALLOC);
    FUZZ_CHECK(terminated(aid.app_name) && terminated(aid.user_name) &&
               terminated(aid.authenticator) && terminated(aid.result_name) &&
               terminated(aid.project_dir) && terminated(aid.host_info.p_features) &&
               terminated(aid.proxy_info.http_server_name));
    // The copy duplicates the project preferences and the nested records.
    APP_INIT_DATA copy(aid);
    FUZZ_CHECK(strcmp(copy.result_name, aid.result_name) == 0);
    FUZZ_CHECK((copy.project_preferences == nullptr) == (aid.project_preferences == nullptr));
    if (aid.project_preferences)
        FUZZ_CHECK(strcmp(copy.project_preferences, aid.project_preferences) == 0);
    return 0;
}
