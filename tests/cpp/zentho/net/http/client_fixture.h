#pragma once
// A runtime and an HTTP client for each test, and an answer's body as text.

#include <gtest/gtest.h>

#include <string>

#include "zentho/net/http/client.h"

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, zentho::init(zentho::INIT_EVENT_EPOLL));
        client = zentho::net::http::new_http_client();
    }
    void TearDown() override {
        delete client;
        zentho::fini();
    }
    static std::string body(zentho::net::http::Client::Operation& op) {
        std::string out;
        std::string buf(1 << 16, 0);
        ssize_t n;
        while ((n = op.resp.read(buf.data(), buf.size())) > 0) out.append(buf.data(), n);
        return out;
    }
    struct Drain {
        size_t bytes = 0;
        ssize_t last = 0;  // the last read's result: 0 at the end, -1 on failure
        int error = 0;
    };
    // Reads the body a few bytes at a time, as a reader with a small buffer
    // does, until it ends or fails; gives up after bound_us.
    static Drain drain_in_pieces(zentho::net::http::Client::Operation& op, uint64_t bound_us) {
        Drain d;
        char buf[4];
        uint64_t t0 = zentho::update_now();
        while ((d.last = op.resp.read(buf, sizeof(buf))) > 0 && zentho::update_now() - t0 < bound_us) d.bytes += d.last;
        d.error = d.last < 0 ? errno : 0;
        return d;
    }
    zentho::net::http::Client* client = nullptr;
};
