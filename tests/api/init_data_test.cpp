#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

using InitData = API_FIXTURE;

TEST_F(InitData, LoadTakesTheFileOrFallsBackToA300sPeriod) {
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
        {"truncated", "<app_init_data>\n<client_pid>12</client_pid>\n<checkpoint_period>60",
         ERR_XML_SYNTAX, " Can't parse init data file - running in standalone mode\n", 300, 12},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(INIT_DATA_FILE_NAME);
        if (c.contents) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.contents));
        }
        api_state.client_pid = 999;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, tavro_load_init_data());
        std::string log = ::testing::internal::GetCapturedStderr();
        if (*c.message) {
            EXPECT_NE(std::string::npos, log.find(std::string("):") + c.message)) << log;
        } else {
            EXPECT_EQ("", log);
        }
        EXPECT_EQ(c.interval, checkpoint_interval());
        EXPECT_EQ(c.client_pid, api_state.client_pid);
        EXPECT_FALSE(tavro_standalone());  // a load alone changes no mode
    }
}

TEST_F(InitData, RereadReplacesProjectPreferences) {
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<project_preferences>\n<a>1</a>\n"
                           "</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    ASSERT_NE(nullptr, api_init_data().project_preferences);
    EXPECT_NE(nullptr, strstr(api_init_data().project_preferences, "<a>1</a>"));
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, "<app_init_data>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());  // the old text is released, not leaked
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
}

}  // namespace
