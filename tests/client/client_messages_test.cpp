/*
 * Checks the text forms of the messages and marker files that pass between client and job. The
 * check functions return an empty string for text in the exact form and otherwise a reason, so
 * most tests are tables of texts with a fragment of the expected reason, judged by
 * expect_verdict(). Where a checker also hands back parsed values, the tests fill those with
 * sentinels first, because a refusal must leave them alone. The heartbeat test goes the other way:
 * it builds messages from items and reads the numbers back out of the text.
 */
#include "sim/client/client_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string CPU = "<current_cpu_time>1.500000e+00</current_cpu_time>\n";
const std::string CKPT = "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n";
const std::string FRAC = "<fraction_done>2.500000e-01</fraction_done>\n";
// Joined from the three strings above, which works because objects in one source file are
// initialized in the order they are defined. Keep it below them.
const std::string BASE = CPU + CKPT + FRAC;

struct MESSAGE_CASE {
    const char* name;
    std::string text;
    const char* deviation;  // a part of the reason; null when the text has the exact form
};

// Only a fragment of the reason is searched for, so its other wording may change freely. A case
// must not use an empty fragment, since that would be found in any reason, even the empty one that
// means acceptance.
void expect_verdict(const MESSAGE_CASE& c, const std::string& reason) {
    SCOPED_TRACE(c.name);
    if (!c.deviation) {
        EXPECT_EQ("", reason);
    } else {
        EXPECT_NE(std::string::npos, reason.find(c.deviation)) << reason;
    }
}

TEST(CheckStatusMessage, AcceptsOnlyTheExactLinesInTheirOrder) {
    // The three lines of BASE are required, and the other_pid and bytes lines may follow in that
    // order. The reason names the line that was due, not the one found: with CPU + FRAC the
    // checker meets fraction_done where it wants checkpoint_cpu_time and reports the latter. With
    // the bytes lines swapped, bytes_received is taken first and bytes_sent is left over as
    // unexpected text.
    const MESSAGE_CASE cases[] = {
        {"three lines", BASE, nullptr},
        {"all lines",
         BASE + "<other_pid>4321</other_pid>\n<bytes_sent>1024.000000</bytes_sent>\n"
                "<bytes_received>2048.500000</bytes_received>\n",
         nullptr},
        {"negative and large exponent",
         "<current_cpu_time>-1.000000e+100</current_cpu_time>\n" + CKPT + FRAC, nullptr},
        {"only bytes received", BASE + "<bytes_received>7.000000</bytes_received>\n", nullptr},
        {"empty", "", "no current_cpu_time line"},
        {"fixed instead of exponent",
         "<current_cpu_time>1.500000</current_cpu_time>\n" + CKPT + FRAC,
         "current_cpu_time '1.500000' is not in %e form"},
        {"five decimals", CPU + "<checkpoint_cpu_time>5.00000e-01</checkpoint_cpu_time>\n" + FRAC,
         "checkpoint_cpu_time"},
        {"not finite", CPU + CKPT + "<fraction_done>nan</fraction_done>\n", "not finite"},
        {"no line end", CPU + CKPT + "<fraction_done>2.500000e-01</fraction_done>",
         "fraction_done line does not end"},
        {"line end inside", CPU + CKPT + "<fraction_done>2.5\n00000e-01</fraction_done>\n",
         "fraction_done line does not end"},
        {"missing line", CPU + FRAC, "expected the checkpoint_cpu_time line"},
        {"swapped lines", CKPT + CPU + FRAC, "expected the current_cpu_time line"},
        {"bytes out of order",
         BASE + "<bytes_received>1.000000</bytes_received>\n<bytes_sent>1.000000</bytes_sent>\n",
         "unexpected text '<bytes_sent>"},
        {"other pid 0", BASE + "<other_pid>0</other_pid>\n", "other_pid 0 is sent"},
        {"other pid as decimal", BASE + "<other_pid>12.0</other_pid>\n", "not in %d form"},
        {"bytes in exponent form", BASE + "<bytes_sent>1.000000e+03</bytes_sent>\n",
         "bytes_sent '1.000000e+03' is not in %f form"},
        {"text after", BASE + "<junk/>", "unexpected text '<junk/>'"},
        {"blank before", " " + BASE, "expected the current_cpu_time line"},
    };
    for (const MESSAGE_CASE& c : cases) expect_verdict(c, check_status_message(c.text));
}

TEST(CheckGraphicsMessage, AcceptsOneItemWithoutLineEnd) {
    // Unlike the status lines, this message must not end with a line end. The value may be empty
    // and may have up to 255 characters; 256 are refused.
    const MESSAGE_CASE cases[] = {
        {"url", "<web_graphics_url>http://h:80/g</web_graphics_url>", nullptr},
        {"address", "<remote_desktop_addr>localhost:5901</remote_desktop_addr>", nullptr},
        {"empty value", "<remote_desktop_addr></remote_desktop_addr>", nullptr},
        {"longest value", "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>",
         nullptr},
        {"too long", "<web_graphics_url>" + std::string(256, 'u') + "</web_graphics_url>",
         "longer than 255"},
        {"line end", "<web_graphics_url>http://h</web_graphics_url>\n", "unexpected text '\\n'"},
        {"both items",
         "<web_graphics_url>u</web_graphics_url><remote_desktop_addr>a</remote_desktop_addr>",
         "unexpected text '<remote_desktop_addr>"},
        {"no end tag", "<remote_desktop_addr>localhost:5901", "no '</remote_desktop_addr>'"},
        {"other item", "<graphics_url>u</graphics_url>", "neither"},
    };
    for (const MESSAGE_CASE& c : cases) {
        // Neither sentinel occurs as a tag or value in the table, so a write made before the text
        // was refused would show.
        std::string tag = "untouched", value = "untouched";
        std::string reason = check_graphics_message(c.text, tag, value);
        expect_verdict(c, reason);
        if (c.deviation) {
            EXPECT_EQ("untouched", tag);
            EXPECT_EQ("untouched", value);
        }
    }
    std::string tag, value;
    ASSERT_EQ("",
              check_graphics_message("<remote_desktop_addr>h:1</remote_desktop_addr>", tag, value));
    // The tag comes back without its angle brackets.
    EXPECT_EQ("remote_desktop_addr", tag);
    EXPECT_EQ("h:1", value);
}

TEST(CheckTrickleUp, AnnouncementAndFileHaveTheirForms) {
    const MESSAGE_CASE announcements[] = {
        {"exact", "<have_new_trickle_up/>\n", nullptr},
        {"no line end", "<have_new_trickle_up/>", "not '<have_new_trickle_up/>\\n'"},
        {"doubled", "<have_new_trickle_up/>\n<have_new_trickle_up/>\n", "not"},
    };
    for (const MESSAGE_CASE& c : announcements)
        expect_verdict(c, check_trickle_up_announcement(c.text));

    // The message is whatever follows the first line, markup or not, but it must not be empty. The
    // variety has to close on that first line: in the last case the line is just '<variety>v', so
    // the end tag further on does not count.
    const MESSAGE_CASE files[] = {
        {"plain", "<variety>progress</variety>\n<p>1</p> & more", nullptr},
        {"empty variety", "<variety></variety>\nx", nullptr},
        {"only the variety line", "<variety>v</variety>\n", "no message"},
        {"no variety", "<p>1</p>", "does not start with '<variety>'"},
        {"no line end", "<variety>v</variety><p/>", "does not end with '</variety>'"},
        {"line end inside", "<variety>v\nw</variety>\nx", "does not end with '</variety>'"},
    };
    for (const MESSAGE_CASE& c : files) {
        std::string variety = "untouched", message = "untouched";
        expect_verdict(c, check_trickle_up_file(c.text, variety, message));
        if (c.deviation) {
            EXPECT_EQ("untouched", variety);
            EXPECT_EQ("untouched", message);
        }
    }
    std::string variety, message;
    ASSERT_EQ("", check_trickle_up_file("<variety>a</variety>\nline\n</x>", variety, message));
    EXPECT_EQ("a", variety);
    // Line ends within the message are kept, and none is needed at its end.
    EXPECT_EQ("line\n</x>", message);
}

TEST(CheckMarkers, FinishMarkerIsEmptyAndTemporaryExitHasItsLines) {
    EXPECT_EQ("", check_finish_marker(""));
    EXPECT_NE("", check_finish_marker("0\n"));

    struct CASE {
        const char* name;
        std::string contents;
        const char* deviation;
        // This and the fields below are compared for accepted contents only; in the refused rows
        // they are fillers.
        int delay;
        bool has_reason;
        const char* reason;
        bool notice;
    };
    // An empty second line still counts as a reason: "5\n\n" gives has_reason with an empty text,
    // while "86400\n" gives no reason at all. The third line may only be the exact word notice, so
    // Notice is refused.
    const CASE cases[] = {
        {"delay only", "86400\n", nullptr, 86400, false, "", false},
        {"reason", "600\nWaiting to acquire lock\n", nullptr, 600, true, "Waiting to acquire lock",
         false},
        {"notice", "300\nBack later\nnotice\n", nullptr, 300, true, "Back later", true},
        {"empty reason", "5\n\n", nullptr, 5, true, "", false},
        {"negative delay", "-1\n", nullptr, -1, false, "", false},
        {"empty", "", "is empty", 0, false, "", false},
        {"no line end", "86400", "no line end", 0, false, "", false},
        {"not a number", "soon\n", "delay 'soon' is not in %d form", 0, false, "", false},
        {"decimal delay", "1.5\n", "not in %d form", 0, false, "", false},
        {"too large", "99999999999\n", "out of range", 0, false, "", false},
        {"wrong third line", "300\nr\nNotice\n", "not 'notice'", 0, false, "", false},
        {"four lines", "300\nr\nnotice\nmore\n", "more than three lines", 0, false, "", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEMPORARY_EXIT_MARKER marker;
        // No row has this delay, so finding it again after a refusal proves that the marker was
        // not written to.
        marker.delay = 12345;
        std::string reason = check_temporary_exit_marker(c.contents, marker);
        if (c.deviation) {
            EXPECT_NE(std::string::npos, reason.find(c.deviation)) << reason;
            EXPECT_EQ(12345, marker.delay);
            continue;
        }
        EXPECT_EQ("", reason);
        EXPECT_EQ(c.delay, marker.delay);
        EXPECT_EQ(c.has_reason, marker.has_reason);
        EXPECT_EQ(c.reason, marker.reason);
        EXPECT_EQ(c.notice, marker.notice);
    }
}

}  // namespace

namespace {

TEST(HeartbeatMessage, CarriesTheAskedItemsWhole) {
    // With nothing set, the message is the bare heartbeat element; the sizes appear only when
    // their _set flags are on.
    HEARTBEAT_ITEMS none;
    EXPECT_EQ("<heartbeat/>", heartbeat_message(none));
    HEARTBEAT_ITEMS all;
    all.network_suspended = true;
    all.wss_set = all.max_wss_set = true;
    all.wss = 5e8;
    all.max_wss = 0.5;
    EXPECT_EQ(
        "<heartbeat/><wss>500000000.000000</wss><max_wss>0.500000</max_wss>"
        "<suspend_network/>",
        heartbeat_message(all));

    // A size with hundreds of digits still arrives whole, end tag included.
    HEARTBEAT_ITEMS huge;
    huge.wss_set = huge.max_wss_set = true;
    // In the six-decimal form used above, 1e300 takes 301 digits before the point and 308
    // characters in all, and the largest double takes 316. With 42 characters of tags the message
    // comes to 666, well within the limit checked below.
    huge.wss = 1e300;
    huge.max_wss = 1.7976931348623157e308;
    std::string message = heartbeat_message(huge);
    ASSERT_LE(message.size(), 1022u);
    const struct {
        const char* tag;
        double value;
    } items[] = {{"<wss>", huge.wss}, {"<max_wss>", huge.max_wss}};
    for (const auto& item : items) {
        SCOPED_TRACE(item.tag);
        // Searching for "<wss>" cannot hit the other item, because in "<max_wss>" no angle bracket
        // stands directly before wss.
        size_t pos = message.find(item.tag);
        ASSERT_NE(std::string::npos, pos);
        char* end = nullptr;
        // Exact equality is meant here: with all digits written, strtod gives back the same
        // double. It stops at the first character that is not part of the number, which has to be
        // the start of the end tag.
        EXPECT_EQ(item.value, strtod(message.c_str() + pos + strlen(item.tag), &end));
        // Skipping the opening bracket turns "<wss>" into "wss>", and so into "</wss>".
        std::string close = std::string("</") + (item.tag + 1);
        // Compares just the length of the end tag, since another item may follow it.
        EXPECT_EQ(0, strncmp(end, close.c_str(), close.size()));
    }
}

}  // namespace
