// Serial lines on a pseudo-terminal pair: the line is opened blocking in raw mode at the
// asked speed (the settings reach the terminal), bytes cross in both directions, a read
// with nothing arriving times out, and bad rates, missing devices and non-terminals are
// refused with 0 and their log lines; a line is never handed out on descriptor 0.
#include "libpal/network/os_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

struct pty {
    int master = -1;
    std::string slave;
    pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    ~pty() {
        close(master);
    }
};

TEST(Serial, OpenAppliesSpeedAndRawMode) {
    pty p;
    for (int rate : {38400, 19200, 9600, 4800, 2400, 1200, 300}) {
        const int fd = os_serial_open(p.slave.c_str(), rate);
        ASSERT_GT(fd, 0) << rate;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        const speed_t want = rate == 38400   ? B38400
                             : rate == 19200 ? B19200
                             : rate == 9600  ? B9600
                             : rate == 4800  ? B4800
                             : rate == 2400  ? B2400
                             : rate == 1200  ? B1200
                                             : B300;
        EXPECT_EQ(cfgetispeed(&tio), want) << rate;
        EXPECT_EQ(cfgetospeed(&tio), want) << rate;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & PARENB, 0u);
        EXPECT_EQ(os_serial_close(fd), 0);
    }
}

TEST(Serial, BytesBothWaysAndTimeOut) {
    pty p;
    const int fd = os_serial_open(p.slave.c_str(), 9600);
    ASSERT_GT(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(os_serial_read(fd, buf, 4, 20), 0);  // nothing arrives
    ASSERT_EQ(write(p.master, "\x01\x02\r\nAT", 6), 6);
    EXPECT_EQ(os_serial_read(fd, buf, 6, 10000), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\x01\x02\r\nAT", 6));  // raw: nothing changed
    EXPECT_EQ(os_serial_write(fd, "OK\n", 3), 3);
    char got[4] = {};
    ASSERT_EQ(read(p.master, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "OK\n");
    os_serial_close(fd);
}

TEST(Serial, RefusedOpens) {
    pty p;
    log_capture cap;
    EXPECT_EQ(os_serial_open(p.slave.c_str(), 115200), 0);
    EXPECT_TRUE(cap.contains("BaudRate=115200 invaild\n"));
    EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), 0);
    EXPECT_TRUE(cap.contains("open /nonexistent/tty error: "));
    temp_dir dir;
    const std::string file = dir.file("not-a-tty");
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(os_serial_open(file.c_str(), 9600), 0);
    EXPECT_TRUE(cap.contains("tcgetattr error: "));
}

TEST(SerialDeath, NeverOnDescriptorZero) {
    pty p;
    const std::string slave = p.slave;
    EXPECT_EXIT(
        {
            close(0);
            const int fd = os_serial_open(slave.c_str(), 9600);
            _exit(fd > 0 && isatty(fd) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
