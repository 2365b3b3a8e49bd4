// Serial lines: open with speed and raw settings, read with a time-out, full writes.
#include "libpal/network/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_sched.h"

namespace {

// Opens a terminal device, puts it into raw mode at one of a few fixed rates, and moves bytes over
// it. Open turns a path and a rate into a descriptor that the caller hands to read, write and
// close; nothing is remembered between calls, so the caller owns the descriptor until close. Open
// is non-blocking only while it gets the descriptor; after that, reading leans on poll for its
// time limit and on blocking reads for the rest.
struct baud_row {
    int rate;
    speed_t speed;
};

// Lookup order of the rates.
constexpr baud_row kBauds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

// The match is exact: 9600 gives the B9600 row, while 115200 is not in the table and gives
// nullptr, on which open closes the line and returns 0.
const baud_row* find_baud(int rate) noexcept {
    for (const auto& row : kBauds)
        if (row.rate == rate)
            return &row;
    return nullptr;
}

// Lets an error path in open close the line and give the failure value in one statement. Open logs
// before calling it, because close may change errno.
int fail_close(int fd) noexcept {
    close(fd);
    return 0;
}

}  // namespace

int os_serial_open(const char* path, int baud) noexcept {
    if (!PAL_CHECK(path != nullptr, "path"))
        return 0;
    // O_NONBLOCK keeps open from waiting for a carrier on a modem line; O_NOCTTY keeps the device
    // from becoming the controlling terminal of the process.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "open %s error: ", path);
        return 0;
    }
    if (fd == 0) {
        // 0 is the failure value: move the line to another descriptor.
        const int moved = fcntl(fd, F_DUPFD, 1);
        close(fd);
        if (moved < 0) {
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "fcntl %s error: ", path);
            return 0;
        }
        fd = moved;
    }
    if (fcntl(fd, F_SETFL, 0) != 0) {  // blocking from here on
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "fcntl %s error: ", path);
        return fail_close(fd);
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "tcgetattr error: ");
        return fail_close(fd);
    }
    const baud_row* row = find_baud(baud);
    if (row == nullptr) {
        PAL_ERR("BaudRate=%d invaild\n", baud);
        return fail_close(fd);
    }
    cfmakeraw(&tio);
    // cfmakeraw leaves the stop bits and hardware flow control as they were, so they are cleared
    // here.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // With these two values a blocking read waits for at least one byte and has no timer of its
    // own.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, row->speed);
    cfsetospeed(&tio, row->speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "tcsetattr error: ");
        return fail_close(fd);
    }
    return fd;
}

ssize_t os_serial_read(int fd, void* buf, size_t n, int ms) noexcept {
    if (!PAL_CHECK(buf != nullptr, "buf"))
        return -1;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms < 0 ? -1 : ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & POLLNVAL)) {
        // Here poll itself succeeded and set no errno, so one is supplied for the log and the
        // caller.
        if (r > 0)
            errno = EBADF;
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "select error: ");
        return -1;
    }
    if (r == 0)
        return 0;
    auto* out = static_cast<char*>(buf);
    size_t got = 0;
    // The time limit covers the first wait only. With n = 10 and 4 bytes at hand, got becomes 4
    // and the next read blocks for up to 6 more.
    while (got < n) {
        const ssize_t k = read(fd, out + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            // A failure before any byte is a failure, not a time-out.
            if (k < 0 && got == 0)
                return -1;
            break;
        }
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

ssize_t os_serial_write(int fd, const void* data, size_t n) noexcept {
    if (!PAL_CHECK(data != nullptr, "data"))
        return -1;
    const auto* in = static_cast<const char*>(data);
    size_t done = 0;
    // A short write moves done forward and the rest is sent next: 100 bytes with 60 taken leaves
    // 40.
    while (done < n) {
        const ssize_t k = write(fd, in + done, n - done);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                os_sleep(1);
                continue;
            }
            return -1;
        }
        done += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(n);
}

int os_serial_close(int fd) noexcept {
    return close(fd);
}
