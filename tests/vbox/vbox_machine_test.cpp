#include "vbox/vbox_machine.h"

#include <gtest/gtest.h>

#include "floppy/floppy_io.h"
#include "tests/vbox/vbox_fixture.h"

using FloppyChannel = VBOX_FIXTURE;

TEST_F(FloppyChannel, ReachesTheImageOnlyWhenEnabledAndMade) {
    std::string text = "untouched";
    EXPECT_FALSE(vm.write_floppy("hello"));  // no image yet
    EXPECT_FALSE(vm.read_floppy(text));

    vm.floppy.reset(new FloppyIO("vm_floppy.img", 0));
    ASSERT_TRUE(vm.floppy->ready());
    EXPECT_FALSE(vm.write_floppy("hello"));  // the job does not enable the channel
    EXPECT_EQ(std::string(28672, '\0'), slot.read("vm_floppy.img"));

    vm.job.enable_floppyio = true;
    EXPECT_TRUE(vm.write_floppy("hello"));
    std::string image = slot.read("vm_floppy.img");
    ASSERT_EQ(28672u, image.size());
    EXPECT_EQ("hello", image.substr(0, 5));
    EXPECT_EQ(1, image[28670]);

    FloppyIO guest("vm_floppy.img", FloppyIO::F_GUEST | FloppyIO::F_NOCLEAR | FloppyIO::F_NOCREATE);
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ(6, guest.send("answer"));
    EXPECT_TRUE(vm.read_floppy(text));
    EXPECT_EQ("answer", text);
}
