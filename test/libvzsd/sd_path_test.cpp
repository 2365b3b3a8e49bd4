// Path requests against the scripted peer: the path-list form of the open request.
#include <gtest/gtest.h>

#include <string>

#include "libvzsd/sd_req.h"
#include "sd_peer.h"

namespace {

using namespace sdpeer;

class path_list : public peer_test {};

TEST_F(path_list, ListTravelsEscapedAsOneText) {
    send(reply_frame([](msg_buf* b) {
        blobmsg_put_u32(b, "errno", 0);
        blobmsg_put_string(b, "errno_str", "");
        blobmsg_put_u64(b, "fd", 9);
    }));
    uint64_t fd = 0;
    const char list[] = "/a\0/b c\0";  // and the literal's own zero: the closing pair
    ASSERT_EQ(cli_open(&s, list, VZSD_OPEN_PATH_LIST | 2, &fd), VZSD_OK);
    EXPECT_EQ(fd, 9u);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 10);
    EXPECT_EQ(f[0].fields, (std::vector<fld>{s_("path", "/a\\0/b c\\0\\0"),
                                             i64_("mode", VZSD_OPEN_PATH_LIST | 2)}));
}

TEST_F(path_list, EmptyOrOversizedListIsNotSent) {
    uint64_t fd = 0;
    EXPECT_EQ(cli_open(&s, "\0\0", VZSD_OPEN_PATH_LIST, &fd), VZSD_NOT_SENT);
    std::string big(5000, 'p');
    big += std::string(2, '\0');
    EXPECT_EQ(cli_open(&s, big.c_str(), VZSD_OPEN_PATH_LIST, &fd), VZSD_NOT_SENT);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
