/*
 * Tests how credentials are chosen and read: SharedFileCredentialProvider reads one profile out of
 * an INI-style shared file, new_default_credential_provider picks a provider from environment
 * variables, HOME and the endpoint dialect, and peek_endpoint_dialect reads only the dialect out
 * of a JSON configuration. Each test builds its inputs in a TempDir. EnvVars clears the credential
 * variables first, so the default-chain test sees only what it sets itself. That test adds one
 * source per setenv and checks after each step which source now wins.
 */
#include "config/aws_credential.h"

#include <gtest/gtest.h>

#include "config/file_credential.h"
#include "log_capture.h"

using ConfigUtils::EndpointDialect;

namespace {

// Sets or clears the variables a case names, and clears them again after.
struct EnvVars {
    // Every variable the default chain is made to consult here; clearing them all at construction
    // keeps the runner's own environment from choosing a provider.
    static constexpr const char* NAMES[] = {"AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY",       "AWS_SESSION_TOKEN",
                                            "AWS_PROFILE",        "AWS_SHARED_CREDENTIALS_FILE", "HOME"};
    std::string saved_home;
    EnvVars() {
        // Only HOME is saved and restored; every other listed variable ends unset whatever it held
        // before the case.
        if (const char* h = getenv("HOME")) saved_home = h;
        for (auto* n : NAMES) unsetenv(n);
    }
    ~EnvVars() {
        for (auto* n : NAMES) unsetenv(n);
        // An empty or unset HOME is not put back, so it stays unset after the case.
        if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
    }
};

// The profiles cover spaces around '=', values holding '=', '/' and '+', a ';' comment line and a
// profile with an id but no secret; the default profile has no token, so its token reads as empty.
const char* INI = R"(# shared credentials
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key=secret/default+1

[train]
  aws_access_key_id   =   AKIDTRAIN
aws_secret_access_key = secret-train
aws_session_token = tok=en/1
; a comment
[no-secret]
aws_access_key_id = AKIDHALF
)";

}  // namespace

TEST(SharedCredentials, Profiles) {
    TempDir dir;
    std::string path = dir.write("credentials", INI);
    struct Case {
        const char* profile;
        const char *id, *secret, *token;  // null id: refused
        const char* error;
    } cases[] = {
        {"default", "AKIDDEFAULT", "secret/default+1", "", nullptr},
        {"train", "AKIDTRAIN", "secret-train", "tok=en/1", nullptr},
        {"no-secret", nullptr, nullptr, nullptr, "no secret access key in profile 'no-secret' of "},
        {"missing", nullptr, nullptr, nullptr, "no profile 'missing' in credential file: "},
    };
    for (auto& c : cases) {
        LogCapture log;
        SharedFileCredentialProvider p(path, c.profile);
        std::string error;
        bool ok = p.validate(error);
        // validate succeeds exactly when the case lists an id.
        EXPECT_EQ(ok, c.id != nullptr) << c.profile;
        if (!c.id) {
            // Refused messages end with the file's path, so only the fixed prefix is matched.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(p.access_key_id(), c.id);
        EXPECT_EQ(p.access_key_secret(), c.secret);
        EXPECT_EQ(p.security_token(), c.token);
    }
    // A path that does not exist fails with its own message naming that path.
    SharedFileCredentialProvider missing(dir.path() + "/nothing", "default");
    std::string error;
    EXPECT_FALSE(missing.validate(error));
    EXPECT_EQ(error, "credential file not found: " + dir.path() + "/nothing");
}

TEST(DefaultCredentials, TheUsualOrder) {
    TempDir dir;
    std::string ini = dir.write("creds.ini", INI);
    EnvVars vars;
    // Pairs the key id, or "refused: " plus the error, with the token, so one comparison checks
    // which source won, whether it was accepted and what token came along.
    auto chosen = [](EndpointDialect d) {
        auto p = new_default_credential_provider(d);
        std::string error;
        bool ok = p->validate(error);
        return std::make_pair(ok ? p->access_key_id() : "refused: " + error, p->security_token());
    };
    // nothing set: the service's JSON file at its default path, for both dialects
    EXPECT_NE(dynamic_cast<FileCredentialProvider*>(new_default_credential_provider(EndpointDialect::s3).get()),
              nullptr);
    // the shared file under HOME, then the one the variable names, with a profile
    std::string home = dir.path() + "/home";
    // Copies the INI to HOME/.aws/credentials, the file the chain reads when only HOME is set.
    ASSERT_EQ(system(("mkdir -p " + home + "/.aws && cp " + ini + " " + home + "/.aws/credentials").c_str()), 0);
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(chosen(EndpointDialect::s3).first, "AKIDDEFAULT");
    // AWS_PROFILE selects the train section, whose token is returned as well.
    setenv("AWS_PROFILE", "train", 1);
    EXPECT_EQ(chosen(EndpointDialect::s3), std::make_pair(std::string("AKIDTRAIN"), std::string("tok=en/1")));
    // A shared-file variable naming a missing file makes the chain fall back to the JSON file
    // provider instead of the copy under HOME.
    setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.path() + "/none").c_str(), 1);
    EXPECT_NE(dynamic_cast<FileCredentialProvider*>(new_default_credential_provider(EndpointDialect::s3).get()),
              nullptr);
    setenv("AWS_SHARED_CREDENTIALS_FILE", ini.c_str(), 1);
    // Pointing the variable at the real INI keeps the profile chosen by AWS_PROFILE, so train
    // still wins.
    EXPECT_EQ(chosen(EndpointDialect::s3).first, "AKIDTRAIN");
    // the environment's keys come first
    setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
    // The token is empty although the train profile has one: the environment source replaces the
    // file as a whole and does not merge with it.
    EXPECT_EQ(chosen(EndpointDialect::s3), std::make_pair(std::string("AKIDENV"), std::string()));
    setenv("AWS_SESSION_TOKEN", "envtoken", 1);
    EXPECT_EQ(chosen(EndpointDialect::s3), std::make_pair(std::string("AKIDENV"), std::string("envtoken")));
    // an id without a secret is refused, not passed over
    unsetenv("AWS_SECRET_ACCESS_KEY");
    // With the id still set but no secret, the environment source is kept and fails validation;
    // the chain does not go on to the file.
    EXPECT_EQ(chosen(EndpointDialect::s3).first,
              "refused: no secret access key in the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");
    // the service's dialect keeps its own file whatever the environment says
    EXPECT_NE(dynamic_cast<FileCredentialProvider*>(new_default_credential_provider(EndpointDialect::kiv).get()),
              nullptr);
}

// peek_endpoint_dialect returns kiv for an absent key, for unparsable text and for a missing file;
// it returns s3 only when the file names s3.
TEST(DefaultCredentials, DialectPeekedFromTheConfiguration) {
    TempDir dir;
    EXPECT_EQ(peek_endpoint_dialect(dir.write("a.json", R"({"endpointDialect": "s3"})")), EndpointDialect::s3);
    EXPECT_EQ(peek_endpoint_dialect(dir.write("b.json", R"({"endpointDialect": "kiv"})")), EndpointDialect::kiv);
    EXPECT_EQ(peek_endpoint_dialect(dir.write("c.json", "{}")), EndpointDialect::kiv);
    EXPECT_EQ(peek_endpoint_dialect(dir.write("d.json", "{not json")), EndpointDialect::kiv);
    EXPECT_EQ(peek_endpoint_dialect(dir.path() + "/missing.json"), EndpointDialect::kiv);
}
