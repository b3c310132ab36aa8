/*
 * Checks the texts that a job sends to its client against their exact forms, and builds the
 * heartbeat text sent the other way. Each checker compares tags byte for byte and returns an empty
 * string for a match or a description of the first departure, setting output parameters only after
 * its last check. Numbers inside the tags go through check_number, which accepts just the shape
 * that printf would have written. Nothing is kept between calls.
 */
#include "sim/client/client_messages.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The values index the `forms` array in check_number, so the order of both must agree.
enum NUMBER_FORM {
    FORM_EXPONENT,  // "%e": [-]d.dddddde(+|-)dd[d...]
    FORM_FIXED,     // "%f": [-]d...d.dddddd
    FORM_INTEGER,   // "%d": [-]d...d without leading zeros
};

bool is_digit(char c) {
    return isdigit(static_cast<unsigned char>(c)) != 0;
}

// The number of digits at text[pos...].
size_t count_digits(const std::string& text, size_t pos) {
    // A position at the end of the text gives 0, so callers may ask for digits where none are
    // left.
    size_t n = 0;
    while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
    return n;
}

// One leading minus is dropped so that "-inf" and "-nan" are recognised too. They get a reason of
// their own rather than the message about the form.
bool non_finite(const std::string& v) {
    std::string s = (!v.empty() && v[0] == '-') ? v.substr(1) : v;
    return s == "inf" || s == "nan";
}

// Returns "" when `v` is what printf writes for a finite number in `form`.
std::string check_number(const std::string& v, NUMBER_FORM form) {
    if (non_finite(v))
        return "is not finite";
    size_t pos = (!v.empty() && v[0] == '-') ? 1 : 0;
    size_t lead = count_digits(v, pos);
    bool ok = false;
    switch (form) {
        case FORM_EXPONENT:
            // In "-1.500000e+00" pos is 1, so the point is at 2, the six decimals at 3 to 8, the
            // "e" at 9, the sign at 10 and the exponent digits run from 11 to the end at 13. The
            // exponent may have more than two digits, as in "1.000000e+100".
            ok = lead == 1 && pos + 1 < v.size() && v[pos + 1] == '.' &&
                 count_digits(v, pos + 2) == 6 && pos + 8 < v.size() && v[pos + 8] == 'e' &&
                 pos + 9 < v.size() && (v[pos + 9] == '+' || v[pos + 9] == '-') &&
                 count_digits(v, pos + 10) >= 2 && pos + 10 + count_digits(v, pos + 10) == v.size();
            break;
        case FORM_FIXED:
            // For "12.500000" lead is 2: the point is at 2, six decimals follow, and 2 + 7 equals
            // the length of 9, so nothing trails.
            ok = lead >= 1 && pos + lead < v.size() && v[pos + lead] == '.' &&
                 count_digits(v, pos + lead + 1) == 6 && pos + lead + 7 == v.size();
            break;
        case FORM_INTEGER:
            // "0" passes because a single digit is exempt from the leading-zero rule, while "07"
            // fails. The range is not checked here: a number of this form may still be too large
            // for an int.
            ok = lead >= 1 && pos + lead == v.size() && (lead == 1 || v[pos] != '0');
            break;
    }
    if (ok)
        return "";
    static const char* const forms[] = {"%e", "%f", "%d"};
    return "'" + v + "' is not in " + forms[form] + " form";
}

struct STATUS_LINE {
    const char* tag;
    NUMBER_FORM form;
    bool required;
};

// The order is that of the lines in a message, as check_status_message tries each entry once and
// never goes back.
const STATUS_LINE status_lines[] = {
    {"current_cpu_time", FORM_EXPONENT, true}, {"checkpoint_cpu_time", FORM_EXPONENT, true},
    {"fraction_done", FORM_EXPONENT, true},    {"other_pid", FORM_INTEGER, false},
    {"bytes_sent", FORM_FIXED, false},         {"bytes_received", FORM_FIXED, false},
};

// `pos` may equal the length, where only an empty prefix matches, but must not exceed it, or
// compare() throws.
bool starts_with_at(const std::string& text, size_t pos, const std::string& prefix) {
    return text.compare(pos, prefix.size(), prefix) == 0;
}

// A short, printable excerpt of `text` from `pos`, for a deviation message.
std::string excerpt(const std::string& text, size_t pos) {
    std::string out;
    // The limit is tested before each addition, and a line end adds two characters, so the result
    // can reach 41.
    for (size_t i = pos; i < text.size() && out.size() < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// `pos` is the start of the first line not yet accepted. An absent optional line is passed over,
// so lines in the wrong order end up as leftover text: with bytes_sent before other_pid, the
// other_pid line is reported as unexpected at the end.
std::string check_status_message(const std::string& text) {
    size_t pos = 0;
    for (const STATUS_LINE& line : status_lines) {
        std::string open = std::string("<") + line.tag + ">";
        std::string close = std::string("</") + line.tag + ">\n";
        if (!starts_with_at(text, pos, open)) {
            if (!line.required)
                continue;
            if (pos == text.size())
                return std::string("no ") + line.tag + " line";
            return std::string("expected the ") + line.tag + " line at '" + excerpt(text, pos) +
                   "'";
        }
        size_t value_start = pos + open.size();
        size_t stop = text.find(close, value_start);
        size_t line_end = text.find('\n', value_start);
        // The closing tag must be on the same line as the opening one. A line end found before the
        // one that belongs to `close` means that the match came from a later line.
        if (stop == std::string::npos ||
            (line_end != std::string::npos && line_end < stop + close.size() - 1))
            return std::string("the ") + line.tag + " line does not end with '</" + line.tag +
                   ">' and a line end";
        std::string value = text.substr(value_start, stop - value_start);
        std::string reason = check_number(value, line.form);
        if (!reason.empty())
            return std::string(line.tag) + " " + reason;
        // Only the integer form can be judged this way: with "%f" a value such as 1e-9, which is
        // not 0, is also written as "0.000000".
        if (line.form == FORM_INTEGER && value == "0")
            return std::string(line.tag) + " 0 is sent, though only a value that is not 0 is";
        pos = stop + close.size();
    }
    if (pos != text.size())
        return "unexpected text '" + excerpt(text, pos) + "' after the last line";
    return "";
}

std::string check_graphics_message(const std::string& text, std::string& tag, std::string& value) {
    static const char* const tags[] = {"web_graphics_url", "remote_desktop_addr"};
    for (const char* t : tags) {
        std::string open = std::string("<") + t + ">";
        std::string close = std::string("</") + t + ">";
        if (!starts_with_at(text, 0, open))
            continue;
        size_t stop = text.find(close, open.size());
        if (stop == std::string::npos)
            return std::string("no '") + close + "'";
        // The first closing tag must end the text, which rules out a trailing line end as well as
        // a second item.
        if (stop + close.size() != text.size())
            return "unexpected text '" + excerpt(text, stop + close.size()) + "' after '" + close +
                   "'";
        std::string v = text.substr(open.size(), stop - open.size());
        if (v.size() > 255)
            return std::string(t) + " longer than 255 characters";
        tag = t;
        value = v;
        return "";
    }
    return "neither a web_graphics_url nor a remote_desktop_addr item at '" + excerpt(text, 0) +
           "'";
}

std::string check_trickle_up_announcement(const std::string& text) {
    if (text == "<have_new_trickle_up/>\n")
        return "";
    return "not '<have_new_trickle_up/>\\n' but '" + excerpt(text, 0) + "'";
}

std::string check_trickle_up_file(const std::string& contents, std::string& variety,
                                  std::string& message) {
    static const std::string open = "<variety>";
    static const std::string close = "</variety>\n";
    if (!starts_with_at(contents, 0, open))
        return "trickle_up.xml does not start with '<variety>'";
    size_t stop = contents.find(close, open.size());
    size_t line_end = contents.find('\n', open.size());
    // The first line end must be the one right after the closing tag, so a variety containing a
    // line end is refused, while line ends in the message do no harm.
    if (stop == std::string::npos || line_end < stop + close.size() - 1)
        return "the variety line of trickle_up.xml does not end with '</variety>' and a line end";
    if (stop + close.size() == contents.size())
        return "trickle_up.xml holds no message after its variety line";
    variety = contents.substr(open.size(), stop - open.size());
    message = contents.substr(stop + close.size());
    return "";
}

std::string check_finish_marker(const std::string& contents) {
    return contents.empty() ? "" : "tavro_finish_called is not empty";
}

std::string check_temporary_exit_marker(const std::string& contents,
                                        TEMPORARY_EXIT_MARKER& marker) {
    if (contents.empty())
        return "tavro_temporary_exit is empty";
    if (contents.back() != '\n')
        return "the last line of tavro_temporary_exit has no line end";
    std::string lines[4];
    size_t count = 0, pos = 0;
    while (pos < contents.size()) {
        // The text is known to end in a line end, so this search always succeeds and the loop
        // stops exactly at the end.
        size_t end = contents.find('\n', pos);
        // Tested before storing, so a fourth line is refused without being kept.
        if (count == 3)
            return "tavro_temporary_exit has more than three lines";
        lines[count++] = contents.substr(pos, end - pos);
        pos = end + 1;
    }
    std::string reason = check_number(lines[0], FORM_INTEGER);
    if (!reason.empty())
        return "the delay " + reason;
    // The form is already checked, so only the range is left to test: with a 32-bit int,
    // "3000000000" has the right form but exceeds 2147483647.
    errno = 0;
    long long delay = strtoll(lines[0].c_str(), nullptr, 10);
    if (errno || delay < INT_MIN || delay > INT_MAX)
        return "the delay '" + lines[0] + "' is out of range";
    // Position decides the meaning: in "60\nnotice\n" the word is the reason, and only a third
    // line sets the notice flag. A blank second line counts as an empty reason.
    if (count == 3 && lines[2] != "notice")
        return "the third line of tavro_temporary_exit is '" + excerpt(lines[2], 0) +
               "', not 'notice'";
    marker.delay = static_cast<int>(delay);
    marker.has_reason = count >= 2;
    marker.reason = count >= 2 ? lines[1] : std::string();
    marker.notice = count == 3;
    return "";
}

std::string heartbeat_message(const HEARTBEAT_ITEMS& items) {
    std::string message = "<heartbeat/>";
    // "%f" of the largest double has 309 digits before the point.
    char buf[400];
    if (items.wss_set) {
        snprintf(buf, sizeof(buf), "<wss>%f</wss>", items.wss);
        message += buf;
    }
    if (items.max_wss_set) {
        // The longest item, with a sign, 309 digits, a point, six decimals and 19 characters of
        // tags, has 336 characters and so is never cut off.
        snprintf(buf, sizeof(buf), "<max_wss>%f</max_wss>", items.max_wss);
        message += buf;
    }
    if (items.network_suspended)
        message += "<suspend_network/>";
    return message;
}
