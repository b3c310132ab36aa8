#include <gtest/gtest.h>

#include "tests/vbox/vbox_fixture.h"

TEST(SumTrafficCounters, AddsEveryCounterValue) {
    struct CASE {
        std::string output;
        double total;
    };
    const CASE cases[] = {
        {"<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\n"
         "<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\n",
         3500},
        {"no counters\n", 0},
        {"c=\"12.5\" c=\"junk\" c=\"7\"", 19.5},
        {"c=\"4294967296\" c=\"4294967296\"", 8589934592.0},  // beyond 32 bits
        {"c=\"5", 5},                                         // unterminated value
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_DOUBLE_EQ(c.total, sum_traffic_counters(c.output));
    }
}

using Throttles = VBOX_FIXTURE;

TEST_F(Throttles, NetworkLimitCommandDependsOnVersionAndValue) {
    struct CASE {
        const char* version;
        int kilobytes;
        std::string command;
        std::string line;
    };
    const CASE cases[] = {
        {"4.3.12", 512, "bandwidthctl \"tavro_test\" set \"tavro_test_net\" --limit 512K ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.3.12", 0, "bandwidthctl \"tavro_test\" set \"tavro_test_net\" --limit 1024G ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.2.0", 512, "modifyvm \"tavro_test\" --nicspeed1 512 ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0", 0, "modifyvm \"tavro_test\" --nicspeed1 0 ",
         " Setting network throttle for VM. (1024GB)\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.kilobytes);
        runner.lines.clear();
        vm.virtualbox_version = c.version;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.set_network_limit(c.kilobytes));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ((std::vector<std::string>{c.command}), commands());
        EXPECT_TRUE(contains(log, c.line)) << log;
    }
}

TEST_F(Throttles, CpuCapIsRetriedAndLogged) {
    runner.reply("cpuexecutioncap", "error (0x80004005)\n", 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.set_cpu_cap(40));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, " Setting CPU throttle for VM. (40%)\n")) << log;
    EXPECT_EQ(3u, runner.lines.size());
    EXPECT_EQ("controlvm \"tavro_test\" cpuexecutioncap 40 ", commands().back());
}

TEST_F(Throttles, TrafficCountersKeepTheTotalOnFailure) {
    runner.reply("ReceiveBytes", "<Counter c=\"10\"/><Counter c=\"32\"/>\n");
    runner.reply("TransmitBytes", "error (0x80004005)\n");
    double received = -1, sent = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.read_bytes_received(received));
    EXPECT_NE(0, vm.read_bytes_sent(sent));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(42, received);
    EXPECT_EQ(-1, sent);
    EXPECT_EQ("debugvm \"tavro_test\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
              commands()[0]);
    EXPECT_EQ("debugvm \"tavro_test\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
              commands().back());
}
