/*
 * Tests the connector configuration reader. ParseJSON loads a JSON file into a ConnectorConfig and
 * type-checks known keys, the typed getters and sub_config read values with defaults,
 * read_limited, read_mib, read_upload_concurrency, read_log_level and check_fast_list_param bring
 * numbers into range with logged warnings, and read_endpoint_options resolves dialect, region and
 * addressing style. The parse helper writes every document to the same config.json, so each case
 * overwrites the previous one. LogCapture gathers log output so cases can assert on warnings and
 * errors by substring, and errno is zeroed before each call whose failure is expected to set it.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/config_util.h"
#include "log_capture.h"

using namespace ConfigUtils;

namespace {

// Returns the config even when parsing fails, so a caller that passes no ok cannot tell a refused
// document from an empty one.
ConnectorConfig parse(const TempDir& dir, const std::string& json, bool* ok = nullptr) {
    ConnectorConfig c;
    std::string p = dir.write("config.json", json);
    bool r = ParseJSON(p.c_str(), c);
    if (ok) *ok = r;
    return c;
}

}  // namespace

TEST(ConfigParse, FileErrors) {
    TempDir dir;
    LogCapture log;
    ConnectorConfig c;
    // Zeroed so that ENOENT must come from the failed open itself.
    errno = 0;
    EXPECT_FALSE(ParseJSON((dir.path() + "/missing.json").c_str(), c));
    EXPECT_EQ(errno, ENOENT);
    // The message carries the path and errno 2; only the part up to the opening parenthesis is
    // matched.
    EXPECT_TRUE(log.contains("error open json file: " + dir.path() + "/missing.json errno=2("));

    struct Case {
        const char* content;
    } bad[] = {{""}, {"   "}, {"{} {}"}, {"{\"a\":1,}"}, {"{\"a\" 1}"}, {"[1, 2"}};
    for (auto& b : bad) {
        log.clear();
        bool ok = true;
        errno = 0;
        parse(dir, b.content, &ok);
        EXPECT_FALSE(ok) << b.content;
        EXPECT_EQ(errno, EINVAL) << b.content;
        EXPECT_TRUE(log.contains("error parse json: ")) << b.content;
    }
}

TEST(ConfigParse, TypeChecks) {
    TempDir dir;
    // Only JSON types are checked at parse time, not ranges: logLevel 9 and uploadConcurrency -3
    // pass, while logLevel -1 is a mismatch, and so are a float (1.0, 1e3) for an integer, a
    // string, boolean, null, array or object where a number is wanted, 4294967296 (2^32, past 32
    // bits) for prefetchWorker, and anything but true or false for enableFastList and releaseGil.
    struct Case {
        const char* json;
        const char* mismatch;  // null: accepted
    } cases[] = {
        {"{}", nullptr},
        {R"({"logLevel": 9, "logPath": "", "auditPath": "x"})", nullptr},
        {R"({"logLevel": -1})", "logLevel"},
        {R"({"logLevel": 1.0})", "logLevel"},
        {R"({"logPath": 3})", "logPath"},
        {R"({"auditPath": null})", "auditPath"},
        {R"({"datasetConfig": {"prefetchMB": 0, "enableFastList": false}})", nullptr},
        {R"({"datasetConfig": {"prefetchMB": 1.5}})", "prefetchMB"},
        {R"({"datasetConfig": {"readAheadMB": "64"}})", "readAheadMB"},
        {R"({"datasetConfig": {"prefetchConcurrency": "4"}})", "prefetchConcurrency"},
        {R"({"datasetConfig": {"prefetchWorker": 4294967296}})", "prefetchWorker"},
        {R"({"datasetConfig": {"timeoutMs": true}})", "timeoutMs"},
        {R"({"datasetConfig": {"enableFastList": 1}})", "enableFastList"},
        {R"({"datasetConfig": {"listConcurrency": []}})", "listConcurrency"},
        {R"({"datasetConfig": {"listWorker": {}}})", "listWorker"},
        {R"({"datasetConfig": {"releaseGil": true}})", nullptr},
        {R"({"datasetConfig": {"releaseGil": 1}})", "releaseGil"},
        {R"({"datasetConfig": {"releaseGil": "true"}})", "releaseGil"},
        {R"({"datasetConfig": {"retryMaxAttempts": 3, "retryMaxTimeMs": 20000}})", nullptr},
        {R"({"datasetConfig": {"retryMaxAttempts": "3"}})", "retryMaxAttempts"},
        {R"({"datasetConfig": {"retryMaxTimeMs": 2.5}})", "retryMaxTimeMs"},
        {R"({"checkpointConfig": {"uploadConcurrency": -3}})", nullptr},
        {R"({"checkpointConfig": {"prefetchIoSizeMB": "1"}})", "prefetchIoSizeMB"},
        {R"({"checkpointConfig": {"prefetchConcurrency": 1e3}})", "prefetchConcurrency"},
        {R"({"checkpointConfig": {"prefetchWorker": false}})", "prefetchWorker"},
        {R"({"checkpointConfig": {"writeIoSizeMB": 2.5}})", "writeIoSizeMB"},
        {R"({"checkpointConfig": {"uploadIoSizeMB": "16"}})", "uploadIoSizeMB"},
        {R"({"checkpointConfig": {"uploadConcurrency": 3.0}})", "uploadConcurrency"},
        {R"({"checkpointConfig": {"uploadBufferSizeMB": null}})", "uploadBufferSizeMB"},
        // roots and groups that are not objects: their keys would all read as absent
        {"[]", "the document root (not an object)"},
        {"5", "the document root (not an object)"},
        {R"("logLevel")", "the document root (not an object)"},
        {R"({"datasetConfig": 5})", "datasetConfig"},
        {R"({"datasetConfig": null})", "datasetConfig"},
        {R"({"checkpointConfig": []})", "checkpointConfig"},
        {R"({"checkpointConfig": "x"})", "checkpointConfig"},
    };
    for (auto& c : cases) {
        LogCapture log;
        bool ok = false;
        // Zeroed so that the EINVAL checked below must come from this parse.
        errno = 0;
        parse(dir, c.json, &ok);
        if (!c.mismatch) {
            EXPECT_TRUE(ok) << c.json << "\n" << log.text();
            continue;
        }
        EXPECT_FALSE(ok) << c.json;
        EXPECT_EQ(errno, EINVAL) << c.json;
        // The trailing newline makes the match cover the whole name, so a mismatch message for a
        // longer key cannot satisfy a shorter one.
        EXPECT_TRUE(log.contains(std::string("type mismatch for ") + c.mismatch + "\n")) << log.text();
        // A mismatch inside a group also logs one for the group itself; the group is found from
        // the raw text, so a document naming both groups would be checked against datasetConfig.
        std::string group = std::string(c.json).find("datasetConfig") != std::string::npos
                                ? "datasetConfig"
                                : std::string(c.json).find("checkpointConfig") != std::string::npos
                                      ? "checkpointConfig"
                                      : "";
        if (!group.empty()) {
            EXPECT_TRUE(log.contains("type mismatch for " + group + "\n")) << log.text();
        }
    }
}

TEST(ConfigLookup, TypedDefaults) {
    TempDir dir;
    auto c = parse(dir, R"({"a": 5, "s": "x", "n": "5", "t": true, "f": 1, "g": {"h": 2}})");
    // Getters tell absent keys from mistyped ones: a key of another type yields 0 or "", and only
    // an absent key yields the given default.
    EXPECT_EQ(c.get_int("/a", 7), 5);
    EXPECT_EQ(c.get_int("/n", 7), 0);  // present with another type
    EXPECT_EQ(c.get_int("/missing", 7), 7);
    EXPECT_EQ(c.get_string("/s", "d"), "x");
    EXPECT_EQ(c.get_string("/a", "d"), "");
    EXPECT_EQ(c.get_string("/missing", "d"), "d");
    EXPECT_TRUE(c.is_true("/t"));
    // The number 1 does not count as true; only the boolean does.
    EXPECT_FALSE(c.is_true("/f"));
    EXPECT_FALSE(c.is_true("/missing"));
    Config g = sub_config(c, "/g");
    EXPECT_EQ(g.get_int("/h", 0), 2);
    // A missing sub-path gives a config where every lookup falls back to its default.
    Config none = sub_config(c, "/nothing");
    EXPECT_EQ(none.get_int("/h", 9), 9);
    // A copied Config reads the same values as the one it came from.
    Config copy = c;
    EXPECT_EQ(copy.get_string("/s", ""), "x");
}

// read_limited returns the default for an absent key without warning, the default with an
// "invalid" warning for a value below range, and the maximum with a "too large" warning above it;
// retryMaxTimeMs accepts 0 but not -1, and uploadIoSizeMB accepts exactly 5210.
TEST(ConfigLimits, ClampedValuesAndWarnings) {
    TempDir dir;
    struct Case {
        const IntLimit* lim;
        const char* raw;  // JSON value, or null for absent
        int64_t expect;
        const char* warning;  // null: no warning
    } cases[] = {
        {&DS_PREFETCH_MB, nullptr, 32, nullptr},
        {&DS_PREFETCH_MB, "0", 32, "prefetchMB '0' is invalid, set to 32"},
        {&DS_PREFETCH_MB, "5000", 4096, "prefetchMB '5000' is too large, set to 4096"},
        {&DS_PREFETCH_MB, "4096", 4096, nullptr},
        {&DS_READ_AHEAD_MB, nullptr, 32, nullptr},
        {&DS_READ_AHEAD_MB, "0", 32, "readAheadMB '0' is invalid, set to 32"},
        {&DS_READ_AHEAD_MB, "4097", 4096, "readAheadMB '4097' is too large, set to 4096"},
        {&DS_PREFETCH_CONCURRENCY, "-1", 24, "prefetchConcurrency '-1' is invalid, set to 24"},
        {&DS_PREFETCH_CONCURRENCY, "257", 256, "prefetchConcurrency '257' is too large, set to 256"},
        {&DS_PREFETCH_WORKER, "0", 2, "prefetchWorker '0' is invalid, set to 2"},
        {&DS_PREFETCH_WORKER, "65", 64, "prefetchWorker '65' is too large, set to 64"},
        {&DS_LIST_CONCURRENCY, "2000", 1024, "listConcurrency '2000' is too large, set to 1024"},
        {&DS_LIST_WORKER, "40", 32, "listWorker '40' is too large, set to 32"},
        {&DS_RETRY_MAX_ATTEMPTS, nullptr, 4, nullptr},
        {&DS_RETRY_MAX_ATTEMPTS, "0", 4, "retryMaxAttempts '0' is invalid, set to 4"},
        {&DS_RETRY_MAX_ATTEMPTS, "101", 100, "retryMaxAttempts '101' is too large, set to 100"},
        {&DS_RETRY_MAX_TIME_MS, nullptr, 60000, nullptr},
        {&DS_RETRY_MAX_TIME_MS, "0", 0, nullptr},
        {&DS_RETRY_MAX_TIME_MS, "-1", 60000, "retryMaxTimeMs '-1' is invalid, set to 60000"},
        {&CP_PREFETCH_IO_SIZE_MB, "9", 8, "prefetchIoSizeMB '9' is too large, set to 8"},
        {&CP_PREFETCH_CONCURRENCY, "0", 24, "prefetchConcurrency '0' is invalid, set to 24"},
        {&CP_PREFETCH_WORKER, "0", 4, "prefetchWorker '0' is invalid, set to 4"},
        {&CP_WRITE_IO_SIZE_MB, "65", 64, "writeIoSizeMB '65' is too large, set to 64"},
        {&CP_UPLOAD_IO_SIZE_MB, "5210", 5210, nullptr},
        {&CP_UPLOAD_IO_SIZE_MB, "5211", 5210, "uploadIoSizeMB '5211' is too large, set to 5210"},
        {&CP_UPLOAD_BUFFER_SIZE_MB, "0", 1024, "uploadBufferSizeMB '0' is invalid, set to 1024"},
        // present with another type reads as 0, which is below the range
        {&DS_PREFETCH_MB, "\"7\"", 32, "prefetchMB '0' is invalid, set to 32"},
    };
    for (auto& c : cases) {
        // Skips the first character of the limit's key, the slash of its lookup path, so the JSON
        // holds the bare name, e.g. {"prefetchMB": 0}.
        std::string json = c.raw ? std::string("{\"") + (c.lim->key + 1) + "\": " + c.raw + "}" : "{}";
        // Each value sits one level down under g and is read through sub_config.
        Config cfg = parse(dir, "{\"g\": " + json + "}");
        Config g = sub_config(cfg, "/g");
        // Captured after parsing, so only what read_limited logs is seen.
        LogCapture log;
        EXPECT_EQ(read_limited(g, *c.lim).value, c.expect) << json;
        if (c.warning) {
            // The warning must be at WARN level and appear whole, from after a colon to the end of
            // its line.
            EXPECT_TRUE(log.contains(std::string("|WARN |")) && log.contains(std::string(":") + c.warning + "\n"))
                << json << " -> " << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << json;
        }
    }
}

TEST(ConfigLimits, MebibytesAndUploadConcurrency) {
    TempDir dir;
    Config g = sub_config(parse(dir, R"({"g": {"uploadBufferSizeMB": 5000, "writeIoSizeMB": 2}})"), "/g");
    {
        // Scoped so that the warning from clamping 5000 is captured and dropped.
        LogCapture log;
        // read_mib returns the clamped value shifted left by 20: 5000 clamps to 4096, giving 4096
        // << 20 = 4294967296 bytes; the absent uploadIoSizeMB gives its default 16, i.e. 16777216.
        EXPECT_EQ(read_mib(g, CP_UPLOAD_BUFFER_SIZE_MB), 4096ull << 20);
        EXPECT_EQ(read_mib(g, CP_WRITE_IO_SIZE_MB), 2ull << 20);
        EXPECT_EQ(read_mib(g, CP_UPLOAD_IO_SIZE_MB), 16ull << 20);
    }
    // Here uploadConcurrency is read from the document root; -3 is taken as an unsigned 64-bit
    // value, 2^64 - 3 = 18446744073709551613, so it is clamped down to 256 as too large instead of
    // being refused as invalid.
    struct Case {
        const char* json;
        uint64_t expect;
        const char* warning;
    } cases[] = {
        {"{}", 64, nullptr},
        {R"({"uploadConcurrency": 0})", 64, "uploadConcurrency '0' is invalid, set to 64"},
        {R"({"uploadConcurrency": 300})", 256, "uploadConcurrency '300' is too large, set to 256"},
        {R"({"uploadConcurrency": -3})", 256,
         "uploadConcurrency '18446744073709551613' is too large, set to 256"},
        {R"({"uploadConcurrency": 1})", 1, nullptr},
    };
    for (auto& c : cases) {
        Config cp = parse(dir, c.json);
        LogCapture log;
        EXPECT_EQ(read_upload_concurrency(cp), c.expect) << c.json;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// An out-of-range logLevel falls back to the default 1 with an "invalid" warning rather than being
// clamped to the highest level; 0 and 4 pass unchanged.
TEST(ConfigLimits, LogLevel) {
    TempDir dir;
    struct Case {
        const char* json;
        uint32_t expect;
        bool warn;
    } cases[] = {{"{}", 1, false}, {R"({"logLevel": 0})", 0, false}, {R"({"logLevel": 4})", 4, false},
                 {R"({"logLevel": 9})", 1, true}};
    for (auto& c : cases) {
        Config cfg = parse(dir, c.json);
        LogCapture log;
        EXPECT_EQ(read_log_level(cfg), c.expect);
        EXPECT_EQ(log.contains("logLevel '9' is invalid, set to 1"), c.warn);
    }
}

TEST(ConfigLimits, FastListParams) {
    struct Case {
        int32_t c, w, ec, ew;
        const char* warning;
    } cases[] = {
        {16, 1, 16, 1, nullptr},
        {16, 3, 18, 3, nullptr},
        {2, 8, 8, 8, nullptr},
        {0, 4, 16, 4, "listConcurrency '0' is invalid, set to 16"},
        {2000, 1, 1024, 1, "listConcurrency '2000' is too large, set to 1024"},
        {16, 0, 16, 1, "listWorker '0' is invalid, set to 1"},
        {16, 40, 32, 32, "listWorker '40' is too large, set to 32"},
        {1024, 7, 1029, 7, nullptr},
    };
    // Each value is clamped first, then concurrency is rounded up to a multiple of the worker
    // count: 16 with 3 workers becomes 18, 2 with 8 becomes 8, 1024 with 7 becomes 1029 (above the
    // 1024 cap), and 16 with 40 workers clamped to 32 becomes 32.
    for (auto& c : cases) {
        LogCapture log;
        int32_t cc = c.c, ww = c.w;
        check_fast_list_param(cc, ww);
        EXPECT_EQ(cc, c.ec) << c.c << "," << c.w;
        EXPECT_EQ(ww, c.ew) << c.c << "," << c.w;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
}

// Without settings the dialect is kiv, the region us-east-1 and addressing path-style; only
// "virtual" turns path-style off, an empty region counts as absent, and dialect names are
// case-sensitive, so "S3" is refused at parse time.
TEST(ConfigEndpoint, DialectRegionAndAddressing) {
    TempDir dir;
    struct Case {
        const char* json;
        const char* refused;  // the log text of a refused document, or null
        EndpointDialect dialect;
        const char* region;
        bool path_style;
    } cases[] = {
        {"{}", nullptr, EndpointDialect::kiv, "us-east-1", true},
        {R"({"endpointDialect": "kiv"})", nullptr, EndpointDialect::kiv, "us-east-1", true},
        {R"({"endpointDialect": "s3"})", nullptr, EndpointDialect::s3, "us-east-1", true},
        {R"({"endpointDialect": "s3", "region": "eu-west-3", "addressingStyle": "virtual"})", nullptr,
         EndpointDialect::s3, "eu-west-3", false},
        {R"({"endpointDialect": "s3", "region": "", "addressingStyle": "path"})", nullptr, EndpointDialect::s3,
         "us-east-1", true},
        {R"({"endpointDialect": "S3"})", "invalid value for endpointDialect 'S3'", EndpointDialect::kiv, "", true},
        {R"({"endpointDialect": "aws"})", "invalid value for endpointDialect 'aws'", EndpointDialect::kiv, "", true},
        {R"({"endpointDialect": 3})", "type mismatch for endpointDialect", EndpointDialect::kiv, "", true},
        {R"({"region": ["x"]})", "type mismatch for region", EndpointDialect::kiv, "", true},
        {R"({"addressingStyle": "vhost"})", "invalid value for addressingStyle 'vhost'", EndpointDialect::kiv, "",
         true},
    };
    // Cleared because the region variables would otherwise override the us-east-1 default.
    unsetenv("AWS_REGION");
    unsetenv("AWS_DEFAULT_REGION");
    for (auto& c : cases) {
        LogCapture log;
        bool ok = false;
        errno = 0;
        ConnectorConfig cfg = parse(dir, c.json, &ok);
        if (c.refused) {
            EXPECT_FALSE(ok) << c.json;
            EXPECT_EQ(errno, EINVAL) << c.json;
            EXPECT_TRUE(log.contains(c.refused)) << log.text();
            continue;
        }
        ASSERT_TRUE(ok) << c.json << log.text();
        EndpointOptions o = read_endpoint_options(cfg);
        EXPECT_EQ(o.dialect, c.dialect) << c.json;
        EXPECT_EQ(o.region, c.region) << c.json;
        EXPECT_EQ(o.path_style, c.path_style) << c.json;
    }
}

TEST(ConfigEndpoint, RegionFromTheEnvironmentUnlessConfigured) {
    TempDir dir;
    struct Case {
        const char *json, *aws_region, *aws_default_region, *want;
    } cases[] = {
        {"{}", "ap-south-1", "eu-north-1", "ap-south-1"},
        {"{}", nullptr, "eu-north-1", "eu-north-1"},
        {"{}", "", "eu-north-1", "eu-north-1"},
        {R"({"region": "sa-east-1"})", "ap-south-1", "eu-north-1", "sa-east-1"},
        {"{}", nullptr, nullptr, "us-east-1"},
    };
    // AWS_REGION beats AWS_DEFAULT_REGION, an empty AWS_REGION counts as unset, a configured
    // region beats both, and with none of them the region is us-east-1.
    for (auto& c : cases) {
        c.aws_region ? setenv("AWS_REGION", c.aws_region, 1) : unsetenv("AWS_REGION");
        c.aws_default_region ? setenv("AWS_DEFAULT_REGION", c.aws_default_region, 1) : unsetenv("AWS_DEFAULT_REGION");
        bool ok = false;
        ConnectorConfig cfg = parse(dir, c.json, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(read_endpoint_options(cfg).region, c.want) << c.json;
    }
    // Cleared again so later tests do not inherit the last case's values.
    unsetenv("AWS_REGION");
    unsetenv("AWS_DEFAULT_REGION");
}
