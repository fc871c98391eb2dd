// Cost of request signing alone: signatures per second of this module's S3
// dialect (AWS4-HMAC-SHA256) over a ranged GET as every read sends it, one
// thread, each with its own URL and request as the client makes them.
// Usage: sign_bench [signatures per round] [rounds]
// Prints one line per round: "sign <count> <seconds> <signatures per second>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "kivfs/dialect.h"
#include "zentho/net/http/message.h"
#include "zentho/thread/current.h"

using namespace FileSystem;

namespace {

class FixedCreds : public CredentialProvider {
public:
    std::string access_key_id() override { return "benchaccesskey"; }
    std::string access_key_secret() override { return "benchsecret0123456789"; }
    std::string security_token() override { return ""; }
    int64_t expiration() override { return -1; }
    bool validate(std::string&) override { return true; }
    int reset() override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    long per_round = argc > 1 ? std::atol(argv[1]) : 200000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    ConfigUtils::EndpointOptions options;
    options.dialect = ConfigUtils::EndpointDialect::s3;
    options.region = "us-east-1";
    options.path_style = false;
    auto dialect = new_dialect(options);
    FixedCreds creds;
    zentho::update_now();
    std::vector<char> buf(16384);
    size_t sink = 0;
    for (int round = 0; round < rounds; round++) {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < per_round; i++) {
            char key[32];
            snprintf(key, sizeof(key), "data/obj-%06ld", i % 1000000);
            KivObjectURL url;
            dialect->init_url(url, "kiv-local.kivstore.test:8080", "kiv-test", key, true);
            zentho::net::http::Request req(buf.data(), uint32_t(buf.size()), zentho::net::http::Verb::GET, url.url());
            req.headers.insert("Range", "bytes=0-65535");
            dialect->sign(req, url, creds, {}, nullptr, 0);
            sink += req.headers["Authorization"].size();
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("sign %ld %.3f %.0f\n", per_round, s, double(per_round) / s);
        std::fflush(stdout);
    }
    return sink == 0;
}
