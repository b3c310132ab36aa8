#pragma once
// The exact forms of what the job hands to the client: the messages on the status, graphics-info
// and trickle-up channels, the trickle-up file and the two marker files; and the heartbeat that
// the client sends. The stand-in records
// everything it reads, and each checker here names the first way in which a text departs from
// its form, so that a faulty job shows up in the report instead of being read leniently. Pure
// functions; main thread only.
#include <string>

// Status message: the three lines "<current_cpu_time>%e</current_cpu_time>\n",
// "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n" and "<fraction_done>%e</fraction_done>\n",
// then, in this order and each only when its value is not 0, "<other_pid>%d</other_pid>\n",
// "<bytes_sent>%f</bytes_sent>\n" and "<bytes_received>%f</bytes_received>\n", and nothing else.
// Values must be finite. Returns "" when `text` has that form, else the first deviation.
std::string check_status_message(const std::string& text);

// Graphics-info message: exactly "<web_graphics_url>%s</web_graphics_url>" or
// "<remote_desktop_addr>%s</remote_desktop_addr>", one item, no line end, the value at most 255
// characters. Returns "" with `tag` and `value` set when `text` has one of those forms; else the
// deviation, with `tag` and `value` untouched.
std::string check_graphics_message(const std::string& text, std::string& tag, std::string& value);

// Trickle-up announcement: exactly "<have_new_trickle_up/>\n". Returns "" or the deviation.
std::string check_trickle_up_announcement(const std::string& text);

// trickle_up.xml as it stands when announced: "<variety>%s</variety>\n" followed by a message
// of at least one byte. Returns "" with `variety` and `message` set, or the deviation with both
// untouched.
std::string check_trickle_up_file(const std::string& contents, std::string& variety,
                                  std::string& message);

// tavro_finish_called: an empty file. Returns "" or the deviation.
std::string check_finish_marker(const std::string& contents);

struct TEMPORARY_EXIT_MARKER {
    int delay = 0;  // seconds
    bool has_reason = false;
    std::string reason;  // when has_reason
    bool notice = false;
};

// tavro_temporary_exit: the delay "%d\n", then optionally the reason "%s\n", then optionally
// "notice\n" (only after a reason). Returns "" with `marker` filled in, or the deviation with
// `marker` untouched.
std::string check_temporary_exit_marker(const std::string& contents, TEMPORARY_EXIT_MARKER& marker);

struct HEARTBEAT_ITEMS {
    bool network_suspended = false;  // adds "<suspend_network/>"
    bool wss_set = false;            // adds "<wss>%f</wss>" with `wss`
    double wss = 0;                  // bytes
    bool max_wss_set = false;        // adds "<max_wss>%f</max_wss>" with `max_wss`
    double max_wss = 0;              // bytes
};

// The heartbeat message: "<heartbeat/>", then the working-set sizes and the network
// suspension that `items` asks for, each item whole whatever the size of the number.
std::string heartbeat_message(const HEARTBEAT_ITEMS& items);
