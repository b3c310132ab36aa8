/*
 * Checks how a CLIENT_INIT_DATA is filled and written out. Settings in name=value form go through
 * set(), a slot path goes through fill_in_slot(), and both leave their results as text in the
 * values map, which the tests also read and preset directly. The layout test fills one object by
 * both routes and compares text() with the file that INIT_DATA_EXPECTED names, so that file has to
 * be readable and not empty.
 */
#include "sim/client/client_init_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sim/client/client_result.h"

namespace {

TEST(ClientInitDataSet, TakesWholeValuesThatFitOnly) {
    struct CASE {
        std::string setting;
        const char* written;  // the element's text afterwards; null: refused
    };
    // Numbers are compared in their stored form, so 2.5 for ncpus has to come back as 2.500000
    // while slot keeps the plain 7. The two gpu_type rows sit on either side of the length limit:
    // 63 characters fit, 64 are refused rather than cut.
    const CASE cases[] = {
        {"ncpus=2.5", "2.500000"},
        {"ncpus=abc", nullptr},
        {"ncpus=2.5x", nullptr},
        {"ncpus=inf", nullptr},
        {"ncpus=", nullptr},
        {"slot=7", "7"},
        {"slot=99999999999", nullptr},
        {"shm_key=-1", "-1"},
        {"client_pid=self", "4242"},
        {"client_pid=me", nullptr},
        {"vbox_window=1", "1"},
        {"vbox_window=2", nullptr},
        {"gpu_type=" + std::string(63, 'g'),
         "ggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg"},
        {"gpu_type=" + std::string(64, 'g'), nullptr},
        {"cpu_usage_limit=50", "50.000000"},
        {"p_features=vmx sse2", "vmx sse2"},
        {"http_user_passwd=a<b&c", "a<b&c"},
        {"no_such_field=1", nullptr},
        {"=1", nullptr},
        {"ncpus", nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.setting);
        CLIENT_INIT_DATA data;
        // Taken before set(), so that a refusal is compared with the whole initial map and not
        // just with the named entry.
        const std::map<std::string, std::string> before = data.values;
        std::string error;
        int retval = data.set(c.setting, 4242, error);
        if (c.written) {
            EXPECT_EQ(0, retval);
            EXPECT_EQ("", error);
            std::string name = c.setting.substr(0, c.setting.find('='));
            // A name that set() failed to store would be inserted here as an empty string, which
            // matches no row's expected text.
            EXPECT_EQ(c.written, data.values[name]);
        } else {
            EXPECT_EQ(CLIENT_BAD_USAGE, retval);
            EXPECT_NE("", error);
            EXPECT_EQ(before, data.values);  // a refused setting changes nothing
        }
    }
}

// A file that cannot be opened gives an empty string, so the caller has to check for that before
// comparing.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole file for one slot and a handful of settings, against a copy written out by hand:
// the layout, the defaults and the escaping of the names.
TEST(ClientInitDataText, IsTheClientsLayout) {
    CLIENT_INIT_DATA data;
    data.fill_in_slot("/var/slots/12", 777);
    const char* settings[] = {
        "shm_key=-1",
        "checkpoint_period=3600.7",
        "user_name=Zo\xc3\xab <A> & B",
        "team_name=&amp;",
        "wu_name=wu&1",
        "authenticator=secret_key",
        "project_preferences=<project_preferences>\n<a>1</a>\n</project_preferences>",
        "p_features=fpu vmx sse2",
        "os_name=Linux",
        "http_server_name=proxy.example",
        "http_server_port=3128",
        "cpu_usage_limit=50",
        "max_bytes_sec_down=1000",
    };
    for (const char* s : settings) {
        std::string error;
        ASSERT_EQ(0, data.set(s, 4242, error)) << s << ": " << error;
    }
    const std::string expected = read_file(INIT_DATA_EXPECTED);
    ASSERT_FALSE(expected.empty()) << INIT_DATA_EXPECTED;
    EXPECT_EQ(expected, data.text());
    EXPECT_EQ(-1, data.int_value("shm_key"));
}

TEST(ClientInitDataFillInSlot, TakesTheSlotNumberFromANumericDirectoryNameOnly) {
    struct CASE {
        const char* slot;
        const char* number;
        const char* parent;
    };
    const CASE cases[] = {
        {"/var/slots/3", "3", "/var/slots"},
        {"/var/slots/slot3", "0", "/var/slots"},
        {"/var/slots/3a", "0", "/var/slots"},
        {"/3", "3", "/"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.slot);
        CLIENT_INIT_DATA data;
        // The preset 99 shows that a name such as slot3 makes fill_in_slot() write 0, rather than
        // leave the old number in place.
        data.values["slot"] = "99";
        data.fill_in_slot(c.slot, 1);
        EXPECT_EQ(c.number, data.values["slot"]);
        EXPECT_EQ(c.parent, data.values["tavro_dir"]);
    }
}

}  // namespace
