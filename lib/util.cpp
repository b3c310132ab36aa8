#include "lib/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"

size_t copy_bounded(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    if (size == 0)
        return src_len;
    // With size 4 and "abcdef", n is 3: "abc" is stored and 6 returned.
    size_t n = src_len < size ? src_len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return src_len;
}

size_t append_bounded(char* dst, const char* src, size_t size) {
    // The bounded scan stops at size when dst has no terminator, which the check below then
    // catches.
    size_t dst_len = strnlen(dst, size);
    size_t src_len = strlen(src);
    if (dst_len >= size)
        return dst_len + src_len;
    size_t room = size - dst_len;
    // room counts the terminator. With size 8, "abcde" in dst and "wxyz" to add, room is 3 and n
    // is 2: dst becomes "abcdewx" and 9 is returned.
    size_t n = src_len < room ? src_len : room - 1;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = 0;
    return dst_len + src_len;
}

// If dst lay inside the text after src, the terminator would be overwritten before it was read and
// the loop would run on.
void move_string(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

namespace {

// The MD5 message digest of RFC 1321: 64-byte blocks, four rounds of sixteen steps each.
struct MD5_STATE {
    // The running digest: each transform() adds its result to these four words.
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
    uint8_t block[64];
    // Stays below 64 between calls, since add() empties a full block at once; the padding sum in
    // finish() relies on this.
    size_t block_used = 0;
    uint64_t total_bytes = 0;

    void add(const uint8_t* data, size_t count);
    void finish(uint8_t digest[16]);
    void transform(const uint8_t* chunk);
};

// Per-step shift amounts and the sine-derived constants floor(abs(sin(i + 1)) * 2^32).
const uint32_t SHIFTS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31, because shifting a 32-bit value by 32 is undefined; SHIFTS holds 4 to 23.
uint32_t rotate_left(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

void MD5_STATE::transform(const uint8_t* chunk) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are put together low byte first, so the digest does not depend on the host's byte
        // order. The casts come before the shifts to keep the arithmetic unsigned.
        m[i] = static_cast<uint32_t>(chunk[i * 4]) | static_cast<uint32_t>(chunk[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(chunk[i * 4 + 2]) << 16 |
               static_cast<uint32_t>(chunk[i * 4 + 3]) << 24;
    }
    uint32_t aa = a, bb = b, cc = c, dd = d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (bb & cc) | (~bb & dd);
            g = i;
        } else if (i < 32) {
            f = (bb & dd) | (cc & ~dd);
            // Each round takes the sixteen words in another order: here steps 16, 17 and 18 use
            // words 1, 6 and 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = bb ^ cc ^ dd;
            g = (3 * i + 5) % 16;
        } else {
            f = cc ^ (bb | ~dd);
            g = (7 * i) % 16;
        }
        uint32_t next = bb + rotate_left(aa + f + SINES[i] + m[g], SHIFTS[i]);
        aa = dd;
        dd = cc;
        cc = bb;
        bb = next;
    }
    a += aa;
    b += bb;
    c += cc;
    d += dd;
}

void MD5_STATE::add(const uint8_t* data, size_t count) {
    total_bytes += count;
    while (count > 0) {
        size_t n = 64 - block_used;
        if (n > count)
            n = count;
        memcpy(block + block_used, data, n);
        block_used += n;
        data += n;
        count -= n;
        if (block_used == 64) {
            transform(block);
            block_used = 0;
        }
    }
}

void MD5_STATE::finish(uint8_t digest[16]) {
    // Taken before padding, because add() counts the padding bytes in total_bytes too.
    uint64_t bit_count = total_bytes * 8;
    static const uint8_t padding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used, pad is 53; with 60
    // used, it is 60 and runs into a further block. It ranges from 1 to 64, so the 0x80 marker is
    // included and the array suffices.
    size_t pad = block_used < 56 ? 56 - block_used : 120 - block_used;
    add(padding, pad);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bit_count >> (8 * i));
    add(length, 8);
    const uint32_t words[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(words[i] >> (8 * j));
    }
}

}  // namespace

void md5_hex(const void* data, size_t count, char* out) {
    MD5_STATE state;
    state.add(static_cast<const uint8_t*>(data), count);
    uint8_t digest[16];
    state.finish(digest);
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in out[32].
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

std::string md5_hex(const void* data, size_t count) {
    char out[MD5_HEX_SIZE];
    md5_hex(data, count, out);
    return out;
}

bool is_finite_number(double x) {
    return std::isfinite(x);
}

int open_stream_socket(int family, int& fd) {
    int sock = socket(family, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    fd = sock;
    return 0;
}

int close_socket(int fd) {
    return close(fd);
}

int bind_loopback(int port, int& bound) {
    int fd = -1;
    int retval = open_stream_socket(AF_INET, fd);
    if (retval)
        return retval;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close_socket(fd);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_socket(fd);
        return ERR_BIND;
    }
    bound = ntohs(addr.sin_port);
    close_socket(fd);
    return 0;
}
