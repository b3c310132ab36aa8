#pragma once
// A file-backed floppy image used as a two-way mailbox between the host and a guest. The image
// is attached to the VM as a floppy disk; the host writes a text into one half, the guest reads
// it as raw sectors and answers in the other half, and one control byte per direction says
// whether a message is waiting. The same class serves both ends (F_GUEST swaps the halves).
//
// Layout of the 28672-byte image (host side; the guest side swaps in and out):
//   0      14335 bytes  output area (host to guest)
//   14335  14335 bytes  input area (guest to host)
//   28670  1 byte       output control byte
//   28671  1 byte       input control byte
// A control byte is 1 while its area holds a message the reader has not taken, else 0. A
// message is at most 14334 bytes followed by zeros to the end of its area.
//
// One thread uses an object. Without F_THROWS nothing throws: failures are recorded in
// error_code and error_text (and the object stops being ready() until clear_error()).
// The image file stays open, close-on-exec, for the object's lifetime. An image the host
// creates or truncates is readable and writable by its owner only (mode 0600): it carries the
// whole init_data.xml, credentials included, and the VM runs as the same user.
#include <cstddef>
#include <exception>
#include <string>

class FloppyIOException : public std::exception {
  public:
    int code;             // the negative error code, see FloppyIO
    std::string message;  // the text of the failure that threw

    FloppyIOException(int code, const std::string& message);
    ~FloppyIOException() override;
    // message + ". Error code = " + code in decimal; valid while the exception lives.
    const char* what() const noexcept override;

  private:
    std::string what_text;
};

// The image file, read and written at given offsets through its own descriptor, so every byte
// written is in the file at once. Like a stream it keeps a failed state: a read or write that
// fails or comes up short marks it failed, and while it is failed (or closed) every read and
// write does nothing and returns false, until clear().
class IMAGE_FILE {
  public:
    IMAGE_FILE() = default;
    ~IMAGE_FILE();  // closes the descriptor
    IMAGE_FILE(const IMAGE_FILE&) = delete;
    IMAGE_FILE& operator=(const IMAGE_FILE&) = delete;

    // Opens `filename` read-write, close-on-exec; with CREATE_EMPTY, created or emptied and then
    // of mode 0600. False when it cannot be opened.
    enum OPENING { OPEN_EXISTING, CREATE_EMPTY };
    bool open(const char* filename, OPENING opening);
    bool good() const { return fd >= 0 && !failed; }
    void clear() { failed = false; }
    bool write_at(long offset, const char* data, size_t size);
    bool read_at(long offset, char* data, size_t size);
    // errno of the last open, read or write that failed (0 for a short read or write); 0 before.
    int error() const { return last_error; }

  private:
    int fd = -1;
    bool failed = false;
    int last_error = 0;
};

class FloppyIO {
  public:
    // Construction flags, combined with |.
    static constexpr int F_NOCLEAR = 1;   // do not zero the image after opening it
    static constexpr int F_NOCREATE = 2;  // open an existing image without truncating it; when
                                          // there is none, create it (zeroed, despite F_NOCLEAR)
    static constexpr int F_SYNCED = 4;    // send waits until the peer took the message,
                                          // receive until a message is there (timeout seconds)
    static constexpr int F_THROWS = 8;    // every error throws a FloppyIOException
    static constexpr int F_GUEST = 16;    // use the guest-side layout

    // Error codes and their texts:
    //   -1 "I/O Stream reported no-good state while sending!" / "...while receiving!" /
    //      "...while waiting for sync!"
    //   -2 "Timed-out while waiting for sync!"
    //   -3 "Error while creating floppy I/O file!" (without F_NOCREATE), or "Error while
    //      creating floppy I/O file, because it wasn't found even though F_NOCREATE was
    //      specified!"
    //   -4 "Stream is not ready!" (an operation on an object that recorded an error)
    int in_offset = 0;
    int in_size = 0;
    int out_offset = 0;
    int out_size = 0;
    int in_control = 0;
    int out_control = 0;
    bool synchronized = false;  // from F_SYNCED
    int timeout = 0;            // seconds a synced wait lasts; 5 once constructed
    int error_code = 0;         // 0 when no error is recorded
    // The last error's text; earlier ones follow in parentheses: "second (first)".
    std::string error_text;
    bool use_exceptions = false;  // from F_THROWS
    IMAGE_FILE stream;            // read-write, on the image; closed when construction failed
    int image_size = 0;           // 28672 once constructed

    // Opens (creating or truncating as the flags say) and, unless F_NOCLEAR applies, zeroes
    // the image. A failure is recorded (-3; ready() is then false) or thrown with F_THROWS.
    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // True when no error is recorded and the stream is good.
    bool ready() const;
    // Forgets the recorded error and the stream's error state.
    void clear_error();
    // Zeroes the whole image. Returns 0 or -4.
    int reset();
    // Writes `text` (its first 14334 bytes when longer) into the output area, zeros after it,
    // and raises the output control byte; with F_SYNCED then waits until the peer lowers it.
    // Returns the number of text bytes written, or a negative error code.
    int send(const std::string& text);
    // With F_SYNCED first waits for the input control byte; then reads the input area up to
    // its first zero byte into `text`, lowers the input control byte and returns the length,
    // or a negative error code (`text` untouched).
    int receive(std::string& text);
    // Polls the byte at `offset` every 0.25 s until it equals `value`. A `timeout_seconds` of
    // 0 waits without limit. Returns 0, -2 when the time is up, -1 on a stream failure.
    int wait_for_sync(int offset, char value, int timeout_seconds);

  private:
    // Records the error (accumulating the text) and returns the code, or throws.
    int report_error(int code, const std::string& text);
};
