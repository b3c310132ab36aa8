/*
 * Runs small utilities through tables of inputs and expected results: bounded string copies, a
 * move within one buffer, MD5 digests and a test for finite numbers; sockets are opened and closed
 * for real. Each table row runs under a SCOPED_TRACE, so a failure tells which row it came from.
 * The copy buffer and the descriptor of the failing socket start with marker values, so a write
 * where none is due shows up.
 */
#include "lib/util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/lib_test_helpers.h"

TEST(CopyBounded, CutsToTheSizeAndReturnsTheSourceLength) {
    struct CASE {
        const char* src;
        size_t size;
        const char* dst;
    };
    // With size 0 nothing may be written, not even a terminator, so the 15 marker bytes must still
    // be there.
    const std::string untouched(15, 'Z');
    const CASE cases[] = {
        {"0123456789", 5, "0123"},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345678"},
        {"", 5, ""},
        {"abc", 1, ""},
        {"abc", 0, untouched.c_str()},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
        char dst[16];
        memset(dst, 'Z', sizeof(dst) - 1);
        dst[sizeof(dst) - 1] = 0;
        EXPECT_EQ(strlen(c.src), copy_bounded(dst, c.src, c.size));
        EXPECT_STREQ(c.dst, dst);
        // With size 11 the copy may fill indexes 0 to 10, and index 11 must still hold the marker.
        EXPECT_EQ('Z', dst[c.size]) << "wrote past the size";
    }
}

TEST(AppendBounded, KeepsWhatFitsAndReturnsTheFullLength) {
    struct CASE {
        const char* dst;
        const char* src;
        size_t size;
        const char* result;
        size_t returned;
    };
    // A returned length that reaches the size means the text was cut: "abc" and "def" give 6,
    // which fits in 7 bytes but leaves "abcde" in 6.
    const CASE cases[] = {
        {"abc", "def", 5, "abcd", 6}, {"abc", "def", 7, "abcdef", 6}, {"abc", "def", 6, "abcde", 6},
        {"", "def", 3, "de", 3},      {"abc", "", 4, "abc", 3},       {"abc", "def", 4, "abc", 6},
        {"abcd", "ef", 4, "abcd", 6},  // already as long as the size: left as it is
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " in " + std::to_string(c.size));
        char dst[16];
        strcpy(dst, c.dst);
        EXPECT_EQ(c.returned, append_bounded(dst, c.src, c.size));
        EXPECT_STREQ(c.result, dst);
    }
}

TEST(MoveString, ShiftsTextTowardsTheStartOfItsBuffer) {
    char buf[] = "   moved text";
    // Source and destination overlap here, which strcpy does not allow; the text must survive
    // being copied over its own beginning.
    move_string(buf, buf + 3);
    EXPECT_STREQ("moved text", buf);
    char same[] = "same";
    move_string(same, same);
    EXPECT_STREQ("same", same);
}

TEST(Md5Hex, MatchesReferenceDigests) {
    struct CASE {
        std::string message;
        const char* digest;
    };
    // MD5 adds one marker byte and an 8-byte length to the message, so 55 bytes just fill a
    // 64-byte block and 56 need a second one.
    const CASE cases[] = {
        // The test suite of RFC 1321.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding and block boundaries.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20) + " (" + std::to_string(c.message.size()) + ")");
        EXPECT_EQ(c.digest, md5_hex(c.message.data(), c.message.size()));
        char out[MD5_HEX_SIZE];
        // This overload writes into the caller's buffer, where MD5_HEX_SIZE has to leave room for
        // the terminator that EXPECT_STREQ relies on.
        md5_hex(c.message.data(), c.message.size(), out);
        EXPECT_STREQ(c.digest, out);
    }
    unsigned char all_bytes[256];
    // The zero byte comes first, so a digest that stopped at a terminator instead of using the
    // length would differ.
    for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ("e2c865db4162bed963bfaa9ef6ac18f0", md5_hex(all_bytes, sizeof(all_bytes)));
}

TEST(IsFiniteNumber, RejectsInfinitiesAndNan) {
    // Being volatile, the zero is read at run time, so the divisions below are not folded into
    // constants by the compiler.
    volatile double zero = 0;
    struct CASE {
        double x;
        bool finite;
    };
    const CASE cases[] = {
        {0, true},
        {1e308, true},
        {-1e308, true},
        {std::numeric_limits<double>::denorm_min(), true},
        {1 / zero, false},
        {-1 / zero, false},
        {zero / zero, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(c.finite, is_finite_number(c.x));
    }
}

TEST(OpenStreamSocket, MakesACloseOnExecSocket) {
    int fd = -1;
    ASSERT_EQ(0, open_stream_socket(AF_INET, fd));
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len));
    EXPECT_EQ(SOCK_STREAM, type);
    EXPECT_FALSE(child_inherits(fd));
    EXPECT_EQ(0, close_socket(fd));
    // The second close must fail, which shows that the first one really released the descriptor.
    EXPECT_EQ(-1, close_socket(fd));
}

TEST(OpenStreamSocket, ReportsFailure) {
    // The address family -1 does not exist, so opening fails and the marker -7 must stay in place.
    int fd = -7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SOCKET, open_stream_socket(-1, fd));
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-7, fd);
    EXPECT_EQ(0u, message.find("socket: ")) << message;
}
