#include "floppy/floppy_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/clock.h"

namespace {

constexpr int IMAGE_SIZE = 28672;  // 0x7000
constexpr int AREA_SIZE = IMAGE_SIZE / 2 - 1;
constexpr int SYNC_TIMEOUT_SECONDS = 5;
// The guest polls its side at the same pace.
constexpr double SYNC_POLL_SECONDS = 0.25;
// Only its owner may read the image: it carries the slot's credentials.
constexpr mode_t IMAGE_MODE = 0600;

double whole_seconds_now() {
    return std::floor(now_seconds());
}

}  // namespace

IMAGE_FILE::~IMAGE_FILE() {
    if (fd >= 0)
        close(fd);
}

bool IMAGE_FILE::open(const char* filename, OPENING opening) {
    int flags = O_RDWR | O_CLOEXEC;
    if (opening == CREATE_EMPTY)
        flags |= O_CREAT | O_TRUNC;
    int opened = ::open(filename, flags, IMAGE_MODE);
    if (opened < 0) {
        last_error = errno;
        return false;
    }
    // An image left by an earlier run keeps the mode it was made with; this one is private. A
    // file of someone else's that we may write but not change stays as it is.
    if (opening == CREATE_EMPTY)
        (void)fchmod(opened, IMAGE_MODE);
    if (fd >= 0)
        close(fd);
    fd = opened;
    failed = false;
    return true;
}

bool IMAGE_FILE::write_at(long offset, const char* data, size_t size) {
    if (!good())
        return false;
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            last_error = n < 0 ? errno : 0;
            failed = true;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool IMAGE_FILE::read_at(long offset, char* data, size_t size) {
    if (!good())
        return false;
    while (size > 0) {
        ssize_t n = pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {  // an image shorter than its layout, or a read error
            last_error = n < 0 ? errno : 0;
            failed = true;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

FloppyIOException::FloppyIOException(int code_, const std::string& message_)
    : code(code_),
      message(message_),
      what_text(message_ + ". Error code = " + std::to_string(code_)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept {
    return what_text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags) {
    use_exceptions = (flags & F_THROWS) != 0;
    bool clear_image = (flags & F_NOCLEAR) == 0;

    if (flags & F_NOCREATE) {
        if (!stream.open(filename, IMAGE_FILE::OPEN_EXISTING)) {
            if (!stream.open(filename, IMAGE_FILE::CREATE_EMPTY)) {
                report_error(-3,
                             "Error while creating floppy I/O file, because it wasn't found even "
                             "though F_NOCREATE was specified!");
                return;
            }
            // A new image holds whatever the file system gives; zero it whatever F_NOCLEAR says.
            clear_image = true;
        }
    } else if (!stream.open(filename, IMAGE_FILE::CREATE_EMPTY)) {
        report_error(
            -3, std::string("Error while creating floppy I/O file: ") + strerror(stream.error()));
        return;
    }

    image_size = IMAGE_SIZE;
    if (flags & F_GUEST) {
        in_offset = 0;
        out_offset = AREA_SIZE;
        in_control = IMAGE_SIZE - 2;
        out_control = IMAGE_SIZE - 1;
    } else {
        out_offset = 0;
        in_offset = AREA_SIZE;
        out_control = IMAGE_SIZE - 2;
        in_control = IMAGE_SIZE - 1;
    }
    in_size = AREA_SIZE;
    out_size = AREA_SIZE;
    synchronized = (flags & F_SYNCED) != 0;
    timeout = SYNC_TIMEOUT_SECONDS;

    if (clear_image)
        reset();
}

FloppyIO::~FloppyIO() = default;

bool FloppyIO::ready() const {
    return error_code == 0 && stream.good();
}

void FloppyIO::clear_error() {
    error_code = 0;
    error_text.clear();
    stream.clear();
}

int FloppyIO::reset() {
    if (!ready())
        return report_error(-4, "Stream is not ready!");
    // VirtualBox attaches the image right after it was made: it must be in the file at full size.
    std::vector<char> zeros(image_size, 0);
    if (!stream.write_at(0, zeros.data(), zeros.size())) {
        return report_error(-1, std::string("Error while writing the floppy I/O file: ") +
                                    (stream.error() ? strerror(stream.error()) : "short write"));
    }
    return 0;
}

int FloppyIO::send(const std::string& text) {
    std::vector<char> area(out_size, 0);
    if (!ready())
        return report_error(-4, "Stream is not ready!");

    // At least one zero byte ends the message inside the area.
    size_t length = text.size();
    if (length > static_cast<size_t>(out_size - 1))
        length = out_size - 1;
    text.copy(area.data(), length);

    if (!stream.good()) {
        return report_error(-1, "I/O Stream reported no-good state while sending!");
    }
    stream.write_at(out_offset, area.data(), area.size());
    if (!stream.good()) {
        return report_error(-1, "I/O Stream reported no-good state while sending!");
    }

    // The control byte is in the file at once: the guest must see the message before we wait.
    const char raised = 1;
    stream.write_at(out_control, &raised, 1);

    if (synchronized) {
        int retval = wait_for_sync(out_control, 0, timeout);
        if (retval < 0)
            return retval;
    }
    return static_cast<int>(length);
}

int FloppyIO::receive(std::string& text) {
    if (!ready())
        return report_error(-4, "Stream is not ready!");
    if (synchronized) {
        int retval = wait_for_sync(in_control, 1, timeout);
        if (retval < 0)
            return retval;
    }
    if (!stream.good()) {
        return report_error(-1, "I/O Stream reported no-good state while receiving!");
    }
    std::vector<char> area(in_size, 0);
    stream.read_at(in_offset, area.data(), area.size());
    const char taken = 0;
    stream.write_at(in_control, &taken, 1);

    size_t length = 0;
    while (length < area.size() && area[length] != 0) ++length;
    text.assign(area.data(), length);
    return static_cast<int>(length);
}

int FloppyIO::wait_for_sync(int offset, char value, int timeout_seconds) {
    double deadline = whole_seconds_now() + timeout_seconds;
    for (;;) {
        if (timeout_seconds != 0 && whole_seconds_now() > deadline) {
            return report_error(-2, "Timed-out while waiting for sync!");
        }
        if (!stream.good()) {
            return report_error(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        // Read from the file afresh each time: the peer writes it.
        char byte = 0;
        if (stream.read_at(offset, &byte, 1) && byte == value)
            return 0;
        sleep_seconds(SYNC_POLL_SECONDS);
    }
}

int FloppyIO::report_error(int code, const std::string& text) {
    error_code = code;
    if (error_text.empty()) {
        error_text = text;
    } else {
        error_text = text + " (" + error_text + ")";
    }
    if (use_exceptions)
        throw FloppyIOException(code, text);
    return code;
}
