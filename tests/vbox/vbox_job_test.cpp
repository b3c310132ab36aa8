#include "vbox/vbox_job.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(JobNeedsAcceleration, OnlyA64BitType) {
    struct CASE {
        const char* os_name;
        bool needs;
    };
    const CASE cases[] = {
        {"Ubuntu_64", true}, {"Linux26_64", true}, {"Windows7_64x", true},
        {"Linux26", false},  {"Other", false},     {"", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.os_name);
        VBOX_JOB job;
        job.os_name = c.os_name;
        EXPECT_EQ(c.needs, job_needs_acceleration(job));
    }
}

TEST(JobElements, EachNameOnceFoundByItsName) {
    std::set<std::string> names;
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        SCOPED_TRACE(element.name);
        EXPECT_TRUE(names.insert(element.name).second) << "given twice";
        EXPECT_EQ(&element, find_job_element(element.name));
    }
    EXPECT_EQ(19u, names.size());
    EXPECT_EQ(nullptr, find_job_element("enable_networking"));
    EXPECT_EQ(nullptr, find_job_element("os_name/"));
    EXPECT_EQ(nullptr, find_job_element(""));
}
