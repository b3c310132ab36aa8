/*
 * Pins the error numbers and their texts, which `error_number_text` turns from one into the other.
 * One table serves both tests: the first goes through its rows and compares constant, number and
 * text, and the second uses it to tell which numbers in a wide range must give their own text and
 * which must fall back to "Error " and the number. A new error number therefore needs a row here,
 * or the second test will still expect the fallback for it.
 */
#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// One expected line of the table. `constant` comes from the header under test and `number` is
// written out by hand, so renumbering a constant by accident makes the two differ. In the rows
// from 0 upwards both are plain literals, and only the text is really checked.
struct ROW {
    int constant;
    int number;
    const char* text;
};

// Every named error number with its value and text, then the non-negative rows.
const ROW ROWS[] = {
    {ERR_SELECT, -100, "select() failed"},
    {ERR_MALLOC, -101, "malloc() failed"},
    {ERR_READ, -102, "read() failed"},
    {ERR_WRITE, -103, "write() failed"},
    {ERR_FREAD, -104, "fread() failed"},
    {ERR_FWRITE, -105, "fwrite() failed"},
    {ERR_SYSTEM_IO, -106, "system I/O error"},
    {ERR_CONNECT, -107, "connect() failed"},
    {ERR_FOPEN, -108, "fopen() failed"},
    {ERR_RENAME, -109, "rename() failed"},
    {ERR_UNLINK, -110, "unlink() failed"},
    {ERR_OPENDIR, -111, "opendir() failed"},
    {ERR_XML_SYNTAX, -112, "unexpected XML tag or syntax"},
    {ERR_RESOLVE_HOSTNAME, -113, "can't resolve hostname"},
    {ERR_DOWNLOAD_TIMEOUT, -114, "file download timed out"},
    {ERR_UPLOAD_TIMEOUT, -115, "file upload timed out"},
    {ERR_NULL_POINTER, -116, "unexpected null pointer"},
    {ERR_NEGATIVE_VALUE, -117, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
    {ERR_MD5_CHECKSUM, -119, "md5 checksum failed for file"},
    {ERR_RSA_KEY_CHECK, -120, "RSA key check failed for file"},
    {ERR_OPEN, -121, "open() failed"},
    {ERR_DUP, -122, "dup() failed"},
    {ERR_NO_SIGNATURE, -123, "no signature"},
    {ERR_THREAD, -124, "thread failure"},
    {ERR_CAUGHT_SIGNAL, -125, "caught signal"},
    {ERR_BAD_FILE_FORMAT, -126, "bad file format"},
    {ERR_TRANSIENT_UPLOAD, -127, "transient upload error"},
    {ERR_PERMANENT_UPLOAD, -128, "permanent upload error"},
    {ERR_PREFS_NO_WORK, -129, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, -130, "already attached to project"},
    {ERR_FILE_TOO_BIG, -131, "file size too big"},
    {ERR_GETRUSAGE, -132, "getrusage() failed"},
    {ERR_BENCHMARK, -133, "benchmark failed"},
    {ERR_BAD_HEX_KEY, -134, "hex format key data bad"},
    {ERR_DB_NO_ROWS, -136, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, -137, "database lookup not unique"},
    {ERR_DB_CONNECT, -138, "can't connect to database"},
    {ERR_FGETS, -139, "gets()/fgets() failedj"},
    {ERR_FSCANF, -140, "scanf()/fscanf() failed"},
    {ERR_READDIR, -143, "readdir() failed"},
    {ERR_SHMGET, -144, "shmget() failed"},
    {ERR_SHMCTL, -145, "shmctl() failed"},
    {ERR_SHMAT, -146, "shmat() failed"},
    {ERR_FORK, -147, "fork() failed"},
    {ERR_EXEC, -148, "exec() failed"},
    {ERR_PROCESS_DIDNT_EXIT, -149, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, -150, "system call not implemented"},
    {ERR_GETHOSTNAME, -151, "gethostname() failed"},
    {ERR_NETOPEN, -152, "netopen() failed"},
    {ERR_SOCKET, -153, "socket() failed"},
    {ERR_FCNTL, -154, "fcntl() failed"},
    {ERR_AUTHENTICATION, -155, "authentication error"},
    {ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad"},
    {ERR_ASYNC_SELECT, -157, "async select() failed"},
    {ERR_BAD_RESULT_STATE, -158, "bad result state"},
    {ERR_DB_INIT, -159, "can't init database"},
    {ERR_REDUNDANT_STATE, -160, "state files have redundant entries"},
    {ERR_NOT_FOUND, -161, "not found"},
    {ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, -163, "file missing"},
    {ERR_SEMGET, -165, "semget() failed"},
    {ERR_SEMCTL, -166, "semctl() failed"},
    {ERR_SEMOP, -167, "semop() failed"},
    {ERR_FTOK, -168, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN, -169, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST, -170, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_PASSWORD, -171, "SOCKS: bad user password"},
    {ERR_SOCKS_SERVER_VERSION, -172, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported"},
    {ERR_SOCKS_UNREACHABLE, -174, "SOCKS: can't reach host"},
    {ERR_SOCKS_REFUSED, -175, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, -176, "timer init"},
    {ERR_INVALID_PARAM, -178, "invalid parameter"},
    {ERR_SIGNAL_OP, -179, "signal op"},
    {ERR_BIND, -180, "bind() failed"},
    {ERR_LISTEN, -181, "listen() failed"},
    {ERR_TIMEOUT, -182, "timeout"},
    {ERR_PROJECT_DOWN, -183, "project down"},
    {ERR_TRANSIENT_HTTP, -184, "transient HTTP error"},
    {ERR_RESULT_START, -185, "result start failed"},
    {ERR_RESULT_DOWNLOAD, -186, "result download failed"},
    {ERR_RESULT_UPLOAD, -187, "result upload failed"},
    {ERR_INVALID_URL, -189, "invalid URL"},
    {ERR_BAD_MAJOR_VERSION, -190, "bad major version"},
    {ERR_NO_OPTION, -191, "no option"},
    {ERR_MKDIR, -192, "mkdir() failed"},
    {ERR_INVALID_EVENT, -193, "invalid event"},
    {ERR_ALREADY_RUNNING, -194, "already running"},
    {ERR_NO_APP_VERSION, -195, "no app version"},
    {ERR_WU_USER_DONE, -196, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCES, -198, "insufficient resources"},
    {ERR_RETRY, -199, "retry"},
    {ERR_WRONG_SIZE, -200, "wrong size"},
    {ERR_USER_PERMISSION, -201, "user permission"},
    {ERR_SHMEM_NAME, -202, "can't get shared mem segment name"},
    {ERR_NO_NETWORK, -203, "no available network connection"},
    {ERR_IN_PROGRESS, -204, "operation in progress"},
    {ERR_BAD_EMAIL, -205, "bad email address"},
    {ERR_BAD_PASSWORD, -206, "bad password"},
    {ERR_ACCOUNT_CREATION_DISABLED, -208, "account creation disabled"},
    {ERR_MASTER_PAGE_START, -209, "Couldn't start master page download"},
    {ERR_MASTER_PAGE_DOWNLOAD, -210, "Couldn't download master page"},
    {ERR_MASTER_PAGE_PARSE, -211, "Couldn't parse master page"},
    {ERR_INVALID_ACCOUNT_KEY, -212, "Invalid account key"},
    {ERR_ACCOUNT_FILE_WRITE, -213, "Couldn't write account file"},
    {ERR_FFLUSH, -216, "fflush() failed"},
    {ERR_FSYNC, -217, "fsync() failed"},
    {ERR_TRUNCATE, -218, "truncate() failed"},
    {ERR_GETGRNAM, -222, "getgrnam() failed"},
    {ERR_CHOWN, -223, "chown() failed"},
    {ERR_PERMANENT_HTTP, -224, "permanent HTTP error"},
    {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, -226, "application exited too many times"},
    {ERR_RMDIR, -227, "rmdir() failed"},
    {ERR_SYMLINK, -229, "symlink() failed"},
    {ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration"},
    {ERR_CRYPTO, -231, "encryption error"},
    {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
    {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
    {0, 0, "Success"},
    {404, 404, "HTTP file not found"},
    {407, 407, "HTTP proxy authentication failure"},
    {416, 416, "HTTP range request error"},
    {500, 500, "HTTP internal server error"},
    {501, 501, "HTTP not implemented"},
    {502, 502, "HTTP bad gateway"},
    {503, 503, "HTTP service unavailable"},
    {504, 504, "HTTP gateway timeout"},
};

}  // namespace

// Compares texts character by character, so a change of wording, capitals or punctuation fails
// here as well as a change of number.
TEST(ErrorNumberText, EveryRowHasItsNumberAndExactText) {
    // Counted when compiling: 121 negative rows, then 0 and eight HTTP statuses, 130 in all.
    // Adding or dropping a row stops the build until this count is changed too, so a row cannot
    // vanish unnoticed.
    static_assert(sizeof(ROWS) / sizeof(ROWS[0]) == 130, "the table has 130 rows");
    for (const ROW& row : ROWS) {
        // Names the row in a failure message, since the expectations sit in a loop and would
        // otherwise all report the same place.
        SCOPED_TRACE(row.number);
        // If this fails, the text check below still runs: it looks up the handwritten number, not
        // the constant, so the two failures can be told apart.
        EXPECT_EQ(row.number, row.constant);
        EXPECT_STREQ(row.text, error_number_text(row.number));
    }
}

// The negative numbers have gaps, for instance -135, -141 and -142, and a lookup that treats the
// table as one unbroken run would give the text of a neighbour there. The sweep catches such a
// shift at whichever number it begins.
TEST(ErrorNumberText, NumbersWithoutARowGiveTheirNumber) {
    std::map<int, std::string> known;
    // Keyed by number, so that the loop below can ask for any value without depending on the order
    // of the rows.
    for (const ROW& row : ROWS) known[row.number] = row.text;
    // From -300 to 1000 is 1301 numbers. All 130 rows lie inside, which leaves 1171 that must give
    // the fallback, including stretches beyond both ends of the table.
    for (int number = -300; number <= 1000; ++number) {
        SCOPED_TRACE(number);
        // Held as a string so that the comparison below is by content; two character pointers
        // would be compared by address.
        std::string text = error_number_text(number);
        auto row = known.find(number);
        // For -134 the map has a row and the text must be "hex format key data bad"; for -135 it
        // has none and the text must be "Error -135".
        EXPECT_EQ(row != known.end() ? row->second : "Error " + std::to_string(number), text);
    }
    // The smallest 32-bit int gives the longest fallback: 6 characters for "Error " and 11 for the
    // number, 18 bytes with the terminator. It is written as a subtraction because 2147483648 does
    // not fit an int, so negating that literal would give a wider type.
    EXPECT_STREQ("Error -2147483648", error_number_text(-2147483647 - 1));
    // A gap between two rows, with the expected text spelled out here instead of being built with
    // to_string as in the loop.
    EXPECT_STREQ("Error -135", error_number_text(-135));
    // Positive numbers without a row take the same form; 1 lies between the rows for 0 and 404.
    EXPECT_STREQ("Error 1", error_number_text(1));
}
