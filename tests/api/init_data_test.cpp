#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

using InitData = API_FIXTURE;

TEST_F(InitData, FirstLoadTakesTheFileOrFallsBackToA300sPeriod) {
    struct CASE {
        const char* name;
        const char* contents;  // null: no file
        int result;
        const char* message;  // after the prefix; empty: nothing logged
        int32_t interval;
        int32_t client_pid;
    };
    const CASE cases[] = {
        {"missing", nullptr, ERR_FOPEN, " Can't open init data file - running in standalone mode\n",
         300, 0},
        {"no period", "<app_init_data>\n<client_pid>77</client_pid>\n</app_init_data>\n", 0, "",
         300, 77},
        {"period",
         "<app_init_data>\n<checkpoint_period>3600.7</checkpoint_period>\n</app_init_data>\n", 0,
         "", 3600, 0},
        {"wrong root", "<init_data>\n</init_data>\n", ERR_XML_SYNTAX,
         " Can't parse init data file - running in standalone mode\n", 300, 0},
        // A broken file gives nothing, not the part read before the break.
        {"truncated", "<app_init_data>\n<client_pid>12</client_pid>\n<checkpoint_period>60",
         ERR_XML_SYNTAX, " Can't parse init data file - running in standalone mode\n", 300, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        api_reset_state();
        unlink(INIT_DATA_FILE_NAME);
        if (c.contents) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.contents));
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, tavro_load_init_data());
        std::string log = ::testing::internal::GetCapturedStderr();
        if (*c.message) {
            EXPECT_NE(std::string::npos, log.find(std::string("):") + c.message)) << log;
            EXPECT_EQ(std::string::npos, log.find("Re-reading")) << log;  // nothing to keep
        } else {
            EXPECT_EQ("", log);
        }
        EXPECT_EQ(c.interval, checkpoint_interval());
        EXPECT_EQ(c.client_pid, api_state.client_pid);
        EXPECT_EQ(c.client_pid, tavro_init_data().client_pid);
        EXPECT_FALSE(tavro_standalone());  // a load alone changes no mode
    }
}

// A missing or damaged file on a re-read must not lift the volunteer's CPU and network caps.
TEST_F(InitData, FailedRereadKeepsThePreferencesReadBefore) {
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<client_pid>77</client_pid>\n"
                           "<checkpoint_period>60</checkpoint_period>\n"
                           "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                           "<max_bytes_sec_down>4096</max_bytes_sec_down>\n"
                           "</global_preferences>\n<project_preferences>\n<a>1</a>\n"
                           "</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    const char* preferences = tavro_init_data().project_preferences;
    ASSERT_NE(nullptr, preferences);
    struct CASE {
        const char* name;
        const char* contents;  // null: no file
        int result;
    };
    const CASE cases[] = {
        {"missing", nullptr, ERR_FOPEN},
        {"truncated",
         "<app_init_data>\n<client_pid>12</client_pid>\n<global_preferences>\n"
         "<cpu_usage_limit>100",
         ERR_XML_SYNTAX},
        {"wrong root", "<init_data>\n</init_data>\n", ERR_XML_SYNTAX},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(INIT_DATA_FILE_NAME);
        if (c.contents) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.contents));
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, tavro_load_init_data());
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  log.find("): Re-reading init data failed (" + std::to_string(c.result) +
                           ") - keeping the preferences read before\n"))
            << log;
        const APP_INIT_DATA& aid = tavro_init_data();
        EXPECT_EQ(50, aid.global_preferences.cpu_usage_limit);
        EXPECT_EQ(4096, aid.global_preferences.max_bytes_sec_down);
        EXPECT_EQ(60, checkpoint_interval());
        EXPECT_EQ(77, aid.client_pid);
        EXPECT_EQ(77, api_state.client_pid);
        EXPECT_EQ(preferences, aid.project_preferences);
    }
}

TEST_F(InitData, RereadReplacesProjectPreferences) {
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<project_preferences>\n<a>1</a>\n"
                           "</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    ASSERT_NE(nullptr, api_init_data().project_preferences);
    EXPECT_NE(nullptr, strstr(api_init_data().project_preferences, "<a>1</a>"));
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<project_preferences>\n<b>2</b>\n"
                           "</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());  // the old text is released, not leaked
    ASSERT_NE(nullptr, api_init_data().project_preferences);
    EXPECT_NE(nullptr, strstr(api_init_data().project_preferences, "<b>2</b>"));
    EXPECT_EQ(nullptr, strstr(api_init_data().project_preferences, "<a>1</a>"));
    // Unchanged preferences are kept where they are, not held twice while the file is read.
    const char* held = api_init_data().project_preferences;
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<wu_name>second</wu_name>\n<project_preferences>\n"
                           "<b>2</b>\n</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    EXPECT_EQ(held, api_init_data().project_preferences);
    EXPECT_STREQ("second", api_init_data().wu_name);
    EXPECT_NE(nullptr, strstr(api_init_data().project_preferences, "<b>2</b>"));
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, "<app_init_data>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    EXPECT_EQ(nullptr, api_init_data().project_preferences);
}

TEST_F(InitData, CopyGivesTheCallerItsOwnRecord) {
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<wu_name>wu_1</wu_name>\n<project_preferences>\n"
                           "<p/>\n</project_preferences>\n<shm_key>-1</shm_key>\n"
                           "</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    APP_INIT_DATA mine;
    EXPECT_EQ(0, tavro_copy_init_data(mine));
    EXPECT_STREQ("wu_1", mine.wu_name);
    EXPECT_EQ(-1, mine.shm_key);
    ASSERT_NE(nullptr, mine.project_preferences);
    EXPECT_NE(api_init_data().project_preferences, mine.project_preferences);
    EXPECT_STREQ(api_init_data().project_preferences, mine.project_preferences);
    EXPECT_EQ(0, tavro_copy_init_data(api_init_data()));  // onto itself: nothing happens
    EXPECT_STREQ("wu_1", api_init_data().wu_name);
    EXPECT_EQ(&api_init_data(), &tavro_init_data());  // read in place, without a copy
}

}  // namespace
