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
    zentho::net::http::Client* client = nullptr;
};
