#include <cstdio>

#include "api/api_state.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

int tavro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return tavro_report_status_ex(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int tavro_report_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received) {
    SHM_SEGMENT* segment = api_state.segment;
    if (api_state.standalone || !segment)
        return 0;
    char message[SHM_CHANNEL_SIZE];
    char line[SHM_CHANNEL_SIZE];  // "%f" of a byte count can be 300 digits long
    snprintf(message, sizeof(message),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    if (other_pid != 0) {
        snprintf(line, sizeof(line), "<other_pid>%d</other_pid>\n", other_pid);
        append_bounded(message, line, sizeof(message));
    }
    if (bytes_sent != 0) {
        snprintf(line, sizeof(line), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        append_bounded(message, line, sizeof(message));
    }
    if (bytes_received != 0) {
        snprintf(line, sizeof(line), "<bytes_received>%f</bytes_received>\n", bytes_received);
        append_bounded(message, line, sizeof(message));
    }
    return channel_send(&segment->channel[SHM_STATUS], message) ? 0 : ERR_WRITE;
}

bool tavro_checkpoint_due() {
    if (!api_state.checkpoint_flag)
        return false;
    tavro_enter_critical();
    return true;
}

int tavro_checkpoint_done() {
    api_state.checkpoint_countdown = checkpoint_interval();
    // A quit or an abort that came during the checkpoint stays in tavro_status: the application
    // powers off or removes its VM before it ends, which ending here would skip.
    close_critical_section();
    api_state.checkpoint_flag = false;
    return 0;
}

namespace {

void set_pending_text(char* text, size_t size, std::atomic<bool>& pending, const char* value) {
    if (api_state.standalone)
        return;
    std::lock_guard<std::mutex> guard(api_state.graphics_lock);
    copy_bounded(text, value, size);
    pending = true;
}

// Sends one pending text when the graphics-info channel is free.
void send_one(SHM_CHANNEL* channel, const char* format, const char* text,
              std::atomic<bool>& pending) {
    if (!pending || channel_full(channel))
        return;
    char message[SHM_CHANNEL_SIZE];
    snprintf(message, sizeof(message), format, text);
    if (channel_send(channel, message))
        pending = false;
}

}  // namespace

void tavro_set_graphics_url(const char* url) {
    set_pending_text(api_state.web_graphics_url, sizeof(api_state.web_graphics_url),
                     api_state.web_graphics_url_pending, url);
}

void tavro_set_desktop_addr(const char* addr) {
    set_pending_text(api_state.remote_desktop_addr, sizeof(api_state.remote_desktop_addr),
                     api_state.remote_desktop_addr_pending, addr);
}

void send_pending_graphics() {
    SHM_SEGMENT* segment = api_state.segment;
    // Nearly always nothing waits: then no lock is taken.
    if (!segment ||
        (!api_state.web_graphics_url_pending && !api_state.remote_desktop_addr_pending)) {
        return;
    }
    SHM_CHANNEL* channel = &segment->channel[SHM_GRAPHICS_INFO];
    // Held across copy-out and send, so that a text set meanwhile is not marked as sent.
    std::lock_guard<std::mutex> guard(api_state.graphics_lock);
    send_one(channel, "<web_graphics_url>%s</web_graphics_url>", api_state.web_graphics_url,
             api_state.web_graphics_url_pending);
    send_one(channel, "<remote_desktop_addr>%s</remote_desktop_addr>",
             api_state.remote_desktop_addr, api_state.remote_desktop_addr_pending);
}
