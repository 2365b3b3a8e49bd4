// A fixture for the client's file tests against the test server in this process: the
// server serves a temporary folder as its root, open to all, and the client library is
// started; open_disk connects to it and opens the folder's disk.img.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libvzsd/sd_file.h"
#include "test_support.h"
#include "vzsd_server.h"

class served_disk : public ::testing::Test {
protected:
    void SetUp() override {
        vzsd_cli_init();
        vzsd_srv_opts o;
        o.root = dir.path();
        o.open_access = true;
        srv = std::make_unique<vzsd_server>(o);
        ASSERT_EQ(srv->start(), 0);
    }
    void TearDown() override {
        srv->stop();
    }
    // Connects with the URL's query (and the cancel record, if any) and opens disk.img.
    void open_disk(const std::string& query, net_cancel* cancel = nullptr) {
        const std::string url =
            "vzp://127.0.0.1:" + std::to_string(srv->port()) + "/disk.img" + query;
        s = vzsd_cli_connect(url.c_str(), cancel, &e);
        ASSERT_NE(s, nullptr) << errp_msg(&e);
        f = vzsd_cli_open(s, "/disk.img", 4);
        ASSERT_NE(f, nullptr) << errp_msg(&e);
    }

    temp_dir dir;
    std::unique_ptr<vzsd_server> srv;
    errp e{};
    vzsd_cli_ctx* s = nullptr;
    vzsd_cli_file* f = nullptr;
};
