#include "floppy/floppy_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <vector>

#include "lib/clock.h"

namespace {

constexpr int IMAGE_SIZE = 28672;  // 0x7000
constexpr int AREA_SIZE = IMAGE_SIZE / 2 - 1;
constexpr int SYNC_TIMEOUT_SECONDS = 5;
// The guest polls its side at the same pace.
constexpr double SYNC_POLL_SECONDS = 0.25;

// A read-write stream that owns its descriptor. The descriptor is opened here, close-on-exec,
// so that VBoxManage and the processes it starts do not inherit the image.
class FD_STREAM : public std::iostream {
  public:
    explicit FD_STREAM(int fd) : std::iostream(nullptr), buf(fd, std::ios::in | std::ios::out) {
        rdbuf(&buf);
    }

  private:
    __gnu_cxx::stdio_filebuf<char> buf;  // closes the descriptor when destroyed
};

int open_image(const char* filename, bool truncate) {
    int flags = O_RDWR | O_CLOEXEC;
    if (truncate)
        flags |= O_CREAT | O_TRUNC;
    return open(filename, flags, 0666);
}

double whole_seconds_now() {
    return std::floor(now_seconds());
}

}  // namespace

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

    int fd;
    if (flags & F_NOCREATE) {
        fd = open_image(filename, false);
        if (fd < 0) {
            fd = open_image(filename, true);
            if (fd < 0) {
                report_error(-3,
                             "Error while creating floppy I/O file, because it wasn't found even "
                             "though F_NOCREATE was specified!");
                return;
            }
            // A new image holds whatever the file system gives; zero it whatever F_NOCLEAR says.
            clear_image = true;
        }
    } else {
        fd = open_image(filename, true);
        if (fd < 0) {
            report_error(-3, "Error while creating floppy I/O file!");
            return;
        }
    }
    stream.reset(new FD_STREAM(fd));
    if (use_exceptions)
        stream->exceptions(std::ios::badbit | std::ios::failbit);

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
    return error_code == 0 && stream && stream->good();
}

void FloppyIO::clear_error() {
    error_code = 0;
    error_text.clear();
    if (stream)
        stream->clear();
}

int FloppyIO::reset() {
    if (!ready())
        return report_error(-4, "Stream is not ready!");
    std::vector<char> zeros(image_size, 0);
    stream->seekp(0);
    stream->write(zeros.data(), image_size);
    // VirtualBox attaches the image right after it was made: it must be on disk at full size.
    stream->flush();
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

    if (!stream->good()) {
        return report_error(-1, "I/O Stream reported no-good state while sending!");
    }
    stream->seekp(out_offset);
    stream->write(area.data(), out_size);
    if (!stream->good()) {
        return report_error(-1, "I/O Stream reported no-good state while sending!");
    }

    // The control byte is flushed at once: the guest must see the message before we wait.
    stream->seekp(out_control);
    stream->put(1);
    stream->flush();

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
    if (!stream->good()) {
        return report_error(-1, "I/O Stream reported no-good state while receiving!");
    }
    std::vector<char> area(in_size, 0);
    stream->seekg(in_offset);
    stream->read(area.data(), in_size);
    stream->seekp(in_control);
    stream->put(0);
    stream->flush();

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
        if (!stream || !stream->good()) {
            return report_error(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        // Seeking drops what the stream buffered, so the byte is read from the file afresh.
        stream->seekg(offset);
        char byte = 0;
        stream->get(byte);
        if (stream->good() && byte == value)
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
