#include "lib/error_numbers.h"

#include <cstdio>

namespace {

char unknown_text[64];

}  // namespace

const char* error_number_text(int number) {
    switch (number) {
        case 0:
            return "Success";
        case ERR_SELECT:
            return "select() failed";
        case ERR_MALLOC:
            return "malloc() failed";
        case ERR_READ:
            return "read() failed";
        case ERR_WRITE:
            return "write() failed";
        case ERR_FREAD:
            return "fread() failed";
        case ERR_FWRITE:
            return "fwrite() failed";
        case ERR_SYSTEM_IO:
            return "system I/O error";
        case ERR_CONNECT:
            return "connect() failed";
        case ERR_FOPEN:
            return "fopen() failed";
        case ERR_RENAME:
            return "rename() failed";
        case ERR_UNLINK:
            return "unlink() failed";
        case ERR_OPENDIR:
            return "opendir() failed";
        case ERR_XML_SYNTAX:
            return "unexpected XML tag or syntax";
        case ERR_RESOLVE_HOSTNAME:
            return "can't resolve hostname";
        case ERR_DOWNLOAD_TIMEOUT:
            return "file download timed out";
        case ERR_UPLOAD_TIMEOUT:
            return "file upload timed out";
        case ERR_NULL_POINTER:
            return "unexpected null pointer";
        case ERR_NEGATIVE_VALUE:
            return "unexpected negative value";
        case ERR_BUFFER_OVERFLOW:
            return "buffer overflow";
        case ERR_MD5_CHECKSUM:
            return "md5 checksum failed for file";
        case ERR_RSA_KEY_CHECK:
            return "RSA key check failed for file";
        case ERR_OPEN:
            return "open() failed";
        case ERR_DUP:
            return "dup() failed";
        case ERR_NO_SIGNATURE:
            return "no signature";
        case ERR_THREAD:
            return "thread failure";
        case ERR_CAUGHT_SIGNAL:
            return "caught signal";
        case ERR_BAD_FILE_FORMAT:
            return "bad file format";
        case ERR_TRANSIENT_UPLOAD:
            return "transient upload error";
        case ERR_PERMANENT_UPLOAD:
            return "permanent upload error";
        case ERR_PREFS_NO_WORK:
            return "user preferences say can't start work";
        case ERR_ALREADY_ATTACHED:
            return "already attached to project";
        case ERR_FILE_TOO_BIG:
            return "file size too big";
        case ERR_GETRUSAGE:
            return "getrusage() failed";
        case ERR_BENCHMARK:
            return "benchmark failed";
        case ERR_BAD_HEX_KEY:
            return "hex format key data bad";
        case ERR_DB_NO_ROWS:
            return "no database rows found in lookup/enumerate";
        case ERR_DB_NOT_UNIQUE:
            return "database lookup not unique";
        case ERR_DB_CONNECT:
            return "can't connect to database";
        case ERR_FGETS:
            return "gets()/fgets() failedj";
        case ERR_FSCANF:
            return "scanf()/fscanf() failed";
        case ERR_READDIR:
            return "readdir() failed";
        case ERR_SHMGET:
            return "shmget() failed";
        case ERR_SHMCTL:
            return "shmctl() failed";
        case ERR_SHMAT:
            return "shmat() failed";
        case ERR_FORK:
            return "fork() failed";
        case ERR_EXEC:
            return "exec() failed";
        case ERR_PROCESS_DIDNT_EXIT:
            return "process didn't exit";
        case ERR_NOT_IMPLEMENTED:
            return "system call not implemented";
        case ERR_GETHOSTNAME:
            return "gethostname() failed";
        case ERR_NETOPEN:
            return "netopen() failed";
        case ERR_SOCKET:
            return "socket() failed";
        case ERR_FCNTL:
            return "fcntl() failed";
        case ERR_AUTHENTICATION:
            return "authentication error";
        case ERR_SCHED_SHMEM:
            return "scheduler shared memory contents bad";
        case ERR_ASYNC_SELECT:
            return "async select() failed";
        case ERR_BAD_RESULT_STATE:
            return "bad result state";
        case ERR_DB_INIT:
            return "can't init database";
        case ERR_REDUNDANT_STATE:
            return "state files have redundant entries";
        case ERR_NOT_FOUND:
            return "not found";
        case ERR_NO_EXIT_STATUS:
            return "no exit status in scheduler request";
        case ERR_FILE_MISSING:
            return "file missing";
        case ERR_SEMGET:
            return "semget() failed";
        case ERR_SEMCTL:
            return "semctl() failed";
        case ERR_SEMOP:
            return "semop() failed";
        case ERR_FTOK:
            return "ftok() failed";
        case ERR_SOCKS_UNKNOWN:
            return "SOCKS: unknown error";
        case ERR_SOCKS_REQUEST:
            return "SOCKS: request failed";
        case ERR_SOCKS_BAD_PASSWORD:
            return "SOCKS: bad user password";
        case ERR_SOCKS_SERVER_VERSION:
            return "SOCKS: unknown server version";
        case ERR_SOCKS_UNSUPPORTED:
            return "SOCKS: unsupported";
        case ERR_SOCKS_UNREACHABLE:
            return "SOCKS: can't reach host";
        case ERR_SOCKS_REFUSED:
            return "SOCKS: connection refused";
        case ERR_TIMER_INIT:
            return "timer init";
        case ERR_INVALID_PARAM:
            return "invalid parameter";
        case ERR_SIGNAL_OP:
            return "signal op";
        case ERR_BIND:
            return "bind() failed";
        case ERR_LISTEN:
            return "listen() failed";
        case ERR_TIMEOUT:
            return "timeout";
        case ERR_PROJECT_DOWN:
            return "project down";
        case ERR_TRANSIENT_HTTP:
            return "transient HTTP error";
        case ERR_RESULT_START:
            return "result start failed";
        case ERR_RESULT_DOWNLOAD:
            return "result download failed";
        case ERR_RESULT_UPLOAD:
            return "result upload failed";
        case ERR_INVALID_URL:
            return "invalid URL";
        case ERR_BAD_MAJOR_VERSION:
            return "bad major version";
        case ERR_NO_OPTION:
            return "no option";
        case ERR_MKDIR:
            return "mkdir() failed";
        case ERR_INVALID_EVENT:
            return "invalid event";
        case ERR_ALREADY_RUNNING:
            return "already running";
        case ERR_NO_APP_VERSION:
            return "no app version";
        case ERR_WU_USER_DONE:
            return "user already did result for this workunit";
        case ERR_ABORTED_VIA_GUI:
            return "result aborted via GUI";
        case ERR_INSUFFICIENT_RESOURCES:
            return "insufficient resources";
        case ERR_RETRY:
            return "retry";
        case ERR_WRONG_SIZE:
            return "wrong size";
        case ERR_USER_PERMISSION:
            return "user permission";
        case ERR_SHMEM_NAME:
            return "can't get shared mem segment name";
        case ERR_NO_NETWORK:
            return "no available network connection";
        case ERR_IN_PROGRESS:
            return "operation in progress";
        case ERR_BAD_EMAIL:
            return "bad email address";
        case ERR_BAD_PASSWORD:
            return "bad password";
        case ERR_ACCOUNT_CREATION_DISABLED:
            return "account creation disabled";
        case ERR_MASTER_PAGE_START:
            return "Couldn't start master page download";
        case ERR_MASTER_PAGE_DOWNLOAD:
            return "Couldn't download master page";
        case ERR_MASTER_PAGE_PARSE:
            return "Couldn't parse master page";
        case ERR_INVALID_ACCOUNT_KEY:
            return "Invalid account key";
        case ERR_ACCOUNT_FILE_WRITE:
            return "Couldn't write account file";
        case ERR_FFLUSH:
            return "fflush() failed";
        case ERR_FSYNC:
            return "fsync() failed";
        case ERR_TRUNCATE:
            return "truncate() failed";
        case ERR_GETGRNAM:
            return "getgrnam() failed";
        case ERR_CHOWN:
            return "chown() failed";
        case ERR_PERMANENT_HTTP:
            return "permanent HTTP error";
        case ERR_BAD_FILENAME:
            return "file name is empty or has '..'";
        case ERR_TOO_MANY_EXITS:
            return "application exited too many times";
        case ERR_RMDIR:
            return "rmdir() failed";
        case ERR_SYMLINK:
            return "symlink() failed";
        case ERR_DB_CONN_LOST:
            return "DB connection lost during enumeration";
        case ERR_CRYPTO:
            return "encryption error";
        case ERR_ABORTED_ON_EXIT:
            return "job was aborted on client exit";
        case ERR_PROC_PARSE:
            return "a /proc entry was not parsed correctly";
        case 404:
            return "HTTP file not found";
        case 407:
            return "HTTP proxy authentication failure";
        case 416:
            return "HTTP range request error";
        case 500:
            return "HTTP internal server error";
        case 501:
            return "HTTP not implemented";
        case 502:
            return "HTTP bad gateway";
        case 503:
            return "HTTP service unavailable";
        case 504:
            return "HTTP gateway timeout";
    }
    snprintf(unknown_text, sizeof(unknown_text), "Error %d", number);
    return unknown_text;
}
