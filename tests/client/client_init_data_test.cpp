#include "sim/client/client_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/app_init_data.h"
#include "ipc/init_data_writer.h"
#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

TEST(SetInitDataField, TakesWholeValuesThatFitOnly) {
    struct CASE {
        std::string setting;
        bool taken;
    };
    const CASE cases[] = {
        {"ncpus=2.5", true},
        {"ncpus=abc", false},
        {"ncpus=2.5x", false},
        {"ncpus=inf", false},
        {"ncpus=", false},
        {"slot=7", true},
        {"slot=99999999999", false},
        {"shm_key=-1", true},
        {"client_pid=self", true},
        {"client_pid=me", false},
        {"vbox_window=1", true},
        {"vbox_window=2", false},
        {"gpu_type=" + std::string(63, 'g'), true},
        {"gpu_type=" + std::string(64, 'g'), false},
        {"cpu_usage_limit=50", true},
        {"p_features=vmx sse2", true},
        {"no_such_field=1", false},
        {"=1", false},
        {"ncpus", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.setting);
        APP_INIT_DATA aid;
        APP_INIT_DATA before;
        std::string error;
        int retval = set_init_data_field(aid, c.setting, 4242, error);
        EXPECT_EQ(c.taken ? 0 : ERR_INVALID_PARAM, retval);
        EXPECT_EQ(c.taken, error.empty());
        if (!c.taken) {  // a rejected setting leaves the record alone
            EXPECT_EQ(before.ncpus, aid.ncpus);
            EXPECT_EQ(before.slot, aid.slot);
            EXPECT_EQ(before.vbox_window, aid.vbox_window);
            EXPECT_STREQ(before.gpu_type, aid.gpu_type);
        }
    }
}

// What the stand-in writes is what the job's reader gets back.
TEST(DefaultInitData, ReadsBackThroughTheJobsParser) {
    TEMP_DIR dir("client-init");
    const std::string slot = dir.file("12");
    APP_INIT_DATA aid;
    default_init_data(aid, slot, 777);
    const char* settings[] = {
        "checkpoint_period=3600.7",
        "cpu_usage_limit=50",
        "max_bytes_sec_down=1000",
        "client_pid=self",
        "shm_key=-1",
        "user_name=A & B <x>",
        "authenticator=secret_key",
        "project_preferences=<project_preferences><a>1</a></project_preferences>",
        "wu_cpu_time=12.5"};
    for (const char* s : settings) {
        std::string error;
        ASSERT_EQ(0, set_init_data_field(aid, s, 4242, error)) << s << ": " << error;
    }
    const std::string path = dir.file("init_data.xml");
    ASSERT_EQ(0, write_init_data_path(path.c_str(), aid));

    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA back;
    EXPECT_EQ(0, parse_init_data_file(f, back));
    fclose(f);
    EXPECT_EQ(12, back.slot);
    EXPECT_EQ(4242, back.client_pid);
    EXPECT_EQ(-1, back.shm_key);
    EXPECT_EQ(3600.7, back.checkpoint_period);
    EXPECT_EQ(12.5, back.wu_cpu_time);
    EXPECT_EQ(1, back.ncpus);
    EXPECT_EQ(50, back.global_preferences.cpu_usage_limit);
    EXPECT_EQ(1000, back.global_preferences.max_bytes_sec_down);
    EXPECT_STREQ("A & B <x>", back.user_name);
    EXPECT_STREQ("secret_key", back.authenticator);
    EXPECT_STREQ("sim_wu_0", back.result_name);
    EXPECT_STREQ(dir.path.c_str(), back.tavro_dir);
    EXPECT_EQ(std::string(dir.path) + "/projects/sim", back.project_dir);
    ASSERT_NE(nullptr, back.project_preferences);
    EXPECT_NE(nullptr, strstr(back.project_preferences, "<a>1</a>"));
}

TEST(DefaultInitData, TakesTheSlotNumberFromANumericDirectoryNameOnly) {
    struct CASE {
        const char* slot;
        int number;
    };
    const CASE cases[] = {{"/var/slots/3", 3}, {"/var/slots/slot3", 0}, {"/var/slots/3a", 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.slot);
        APP_INIT_DATA aid;
        aid.slot = 99;
        default_init_data(aid, c.slot, 1);
        EXPECT_EQ(c.number, aid.slot);
    }
}
