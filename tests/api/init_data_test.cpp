#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
        int32_t client_pid;  // as the timer thread sees it
        int32_t record_pid;  // in the record
    };
    const CASE cases[] = {
        {"missing", nullptr, ERR_FOPEN, " Can't open init data file - running in standalone mode\n",
         300, 0, 0},
        {"no period", "<app_init_data>\n<client_pid>77</client_pid>\n</app_init_data>\n", 0, "",
         300, 77, 77},
        {"period",
         "<app_init_data>\n<checkpoint_period>3600.7</checkpoint_period>\n</app_init_data>\n", 0,
         "", 3600, 0, 0},
        {"wrong root", "<init_data>\n</init_data>\n", ERR_XML_SYNTAX,
         " Can't parse init data file - running in standalone mode\n", 300, 0, 0},
        // A broken file keeps what was read before the break; the job goes stand-alone, so the
        // client's process is not watched.
        {"truncated", "<app_init_data>\n<client_pid>12</client_pid>\n<checkpoint_period>60",
         ERR_XML_SYNTAX, " Can't parse init data file - running in standalone mode\n", 300, 0, 12},
        {"truncated after the period",
         "<app_init_data>\n<checkpoint_period>60</checkpoint_period>\n<host_info>\n"
         "<p_features>vmx sse2</p_features>\n<p_ncpus>4",
         ERR_XML_SYNTAX, " Can't parse init data file - running in standalone mode\n", 60, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        api_reset_state();
        unlink(INIT_DATA_FILE_NAME);
        if (c.contents) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.contents));
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, load_init_data(AT_START));
        std::string log = ::testing::internal::GetCapturedStderr();
        if (*c.message) {
            EXPECT_NE(std::string::npos, log.find(std::string("):") + c.message)) << log;
            EXPECT_EQ(std::string::npos, log.find("Re-reading")) << log;  // nothing to keep
        } else {
            EXPECT_EQ("", log);
        }
        EXPECT_EQ(c.interval, checkpoint_interval());
        EXPECT_EQ(c.client_pid, api_state.client_pid);
        EXPECT_EQ(c.record_pid, tavro_init_data().client_pid);
        EXPECT_FALSE(tavro_standalone());  // a load alone changes no mode
    }
    // The host's CPU features read before the break stay: acceleration is decided from them.
    EXPECT_STREQ("vmx sse2", tavro_init_data().host_info.p_features);
}

// Later loads run while the job is attached to the client: a failure changes no mode, and says
// none. A FIFO in the file's place is refused without being opened, at any time.
TEST_F(InitData, LaterLoadsNeverClaimStandaloneAndAFifoIsRefused) {
    struct CASE {
        const char* name;
        LOAD_TIME when;
        bool fifo;
        const char* message;
    };
    const CASE cases[] = {
        {"missing later", LATER, false, "): Can't open init data file\n"},
        {"fifo at start", AT_START, true, "): Init data file is not a regular file\n"},
        {"fifo later", LATER, true, "): Init data file is not a regular file\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        api_reset_state();
        unlink(INIT_DATA_FILE_NAME);
        if (c.fifo) {
            ASSERT_EQ(0, mkfifo(INIT_DATA_FILE_NAME, 0600));
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_FOPEN, load_init_data(c.when));  // returns: no open blocks on the FIFO
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find(c.message)) << log;
        if (c.when == LATER) {
            EXPECT_EQ(std::string::npos, log.find("standalone")) << log;
        }
    }
    unlink(INIT_DATA_FILE_NAME);
}

// A missing or damaged file on a re-read must not lift the volunteer's CPU and network caps.
TEST_F(InitData, FailedRereadKeepsThePreferencesReadBefore) {
    // These values differ from the defaults and from those in the damaged files below, so each
    // check can tell which source a value came from.
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<client_pid>77</client_pid>\n"
                           "<checkpoint_period>60</checkpoint_period>\n"
                           "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                           "<max_bytes_sec_down>4096</max_bytes_sec_down>\n"
                           "</global_preferences>\n<project_preferences>\n<a>1</a>\n"
                           "</project_preferences>\n</app_init_data>\n"));
    ASSERT_EQ(0, tavro_load_init_data());
    // The address is kept, not only the text: a failed reload must leave this very buffer in
    // place, so pointers handed out earlier stay usable.
    const char* preferences = tavro_init_data().project_preferences;
    ASSERT_NE(nullptr, preferences);
    struct CASE {
        const char* name;
        const char* contents;  // null: no file
        int result;
    };
    // The truncated file carries client_pid 12 and a CPU limit of 100. If its values were taken
    // over while reading, the checks for 77 and 50 below would fail.
    const CASE cases[] = {
        {"missing", nullptr, ERR_FOPEN},
        {"truncated",
         "<app_init_data>\n<client_pid>12</client_pid>\n<global_preferences>\n"
         "<cpu_usage_limit>100",
         ERR_XML_SYNTAX},
        {"wrong root", "<init_data>\n</init_data>\n", ERR_XML_SYNTAX},
    };
    // No reset between rows here: each failed load has to leave the record good enough for the
    // next row to find it unchanged.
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
        // Compares addresses, not text.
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
    // Different addresses with equal text show a deep copy: the caller's record does not share the
    // runtime's buffer, which a later load may release.
    EXPECT_NE(api_init_data().project_preferences, mine.project_preferences);
    EXPECT_STREQ(api_init_data().project_preferences, mine.project_preferences);
    // A copy that released the target's text first would destroy its own source here, so the
    // record is checked again afterwards.
    EXPECT_EQ(0, tavro_copy_init_data(api_init_data()));  // onto itself: nothing happens
    EXPECT_STREQ("wu_1", api_init_data().wu_name);
    EXPECT_EQ(&api_init_data(), &tavro_init_data());  // read in place, without a copy
}

}  // namespace
