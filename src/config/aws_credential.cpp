/*
 * Finds S3 access keys either in the AWS environment variables or in one profile of an INI shared
 * credentials file, and otherwise falls back to the JSON credential file provider. Both S3
 * providers load their keys in validate and hand them to the common set, so their keys are empty
 * until a validate has succeeded. new_default_credential_provider only checks that a source
 * exists; reading the keys and checking them happen later, at validate. peek_endpoint_dialect lets
 * a caller learn the dialect, and so pick the provider, before the full configuration is loaded.
 */
#include "config/aws_credential.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/file_credential.h"
#include "zentho/common/logger.h"

namespace {

// 1 << 20 bytes, the 1 MiB named in the rejection message.
constexpr off_t CREDENTIALS_FILE_LIMIT = 1 << 20;

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// Strips spaces, tabs and carriage returns so lines of CRLF files and padded "key = value" pairs
// compare equal to the bare names.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

int StaticCredentialProvider::set(std::string id, std::string secret, std::string token, const std::string& where,
                                  std::string& error) {
    // The id is tested first, so when both are missing the error names the id; an empty token is
    // accepted.
    if (id.empty() || secret.empty()) {
        error = (id.empty() ? "no access key id in " : "no secret access key in ") + where;
        LOG_ERROR_RETURN(EINVAL, -1, error);
    }
    m_id = std::move(id);
    m_secret = std::move(secret);
    m_token = std::move(token);
    LOG_INFO("update cred, accessKeyID: ", m_id, ", from ", where);
    return 0;
}

bool EnvCredentialProvider::validate(std::string& error) {
    return set(env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN"),
               "the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)", error) == 0;
}

int read_credentials_profile(const std::string& path, const std::string& profile, ProfileKeys& keys,
                             std::string& error) {
    struct stat st;
    // stat comes first so directories, devices and files over the limit are refused before
    // anything is read.
    if (::stat(path.c_str(), &st) != 0) {
        error = "credential file not found: " + path;
        LOG_ERROR_RETURN(0, -1, error, ' ', ERRNO());
    }
    if (!S_ISREG(st.st_mode) || st.st_size > CREDENTIALS_FILE_LIMIT) {
        error = "not a credentials file of at most 1 MiB: " + path;
        LOG_ERROR_RETURN(EINVAL, -1, error);
    }
    std::ifstream in(path);
    if (!in) {
        error = "failed to read credential file: " + path;
        LOG_ERROR_RETURN(0, -1, error, ' ', ERRNO());
    }
    std::string line, section;
    bool found = false;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#' || l.front() == ';') continue;
        // A header like "[ prod ]" selects section "prod"; one with no ']' selects the empty
        // section, so the keys under it are skipped unless the profile name itself is empty.
        if (l.front() == '[') {
            size_t close = l.find(']');
            section = close == l.npos ? std::string() : std::string(trim(l.substr(1, close - 1)));
            // found only records that a matching header exists; the keys may still be missing,
            // which set reports later. A profile repeated further down adds to and overrides the
            // earlier values.
            found = found || section == profile;
            continue;
        }
        if (section != profile) continue;
        size_t eq = l.find('=');
        if (eq == l.npos) continue;
        std::string_view name = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (name == "aws_access_key_id")
            keys.id = value;
        else if (name == "aws_secret_access_key")
            keys.secret = value;
        else if (name == "aws_session_token")
            keys.token = value;
    }
    if (!found) {
        error = "no profile '" + profile + "' in credential file: " + path;
        LOG_ERROR_RETURN(ENOENT, -1, error);
    }
    return 0;
}

bool SharedFileCredentialProvider::validate(std::string& error) {
    ProfileKeys k;
    if (read_credentials_profile(m_path, m_profile, k, error) < 0) return false;
    return set(std::move(k.id), std::move(k.secret), std::move(k.token),
               "profile '" + m_profile + "' of " + m_path, error) == 0;
}

std::string shared_credentials_path() {
    std::string p = env("AWS_SHARED_CREDENTIALS_FILE");
    if (!p.empty()) return p;
    std::string home = env("HOME");
    return home.empty() ? std::string() : home + "/.aws/credentials";
}

std::unique_ptr<CredentialProvider> new_default_credential_provider(ConfigUtils::EndpointDialect dialect) {
    if (dialect == ConfigUtils::EndpointDialect::s3) {
        if (!env("AWS_ACCESS_KEY_ID").empty()) {
            LOG_INFO("credentials from the environment");
            return std::make_unique<EnvCredentialProvider>();
        }
        std::string path = shared_credentials_path();
        std::string profile = env("AWS_PROFILE");
        if (profile.empty()) profile = "default";
        // Only existence is checked here; an unreadable or malformed file shows up at validate.
        if (!path.empty() && access(path.c_str(), F_OK) == 0) {
            LOG_INFO("credentials from profile '", profile, "' of ", path);
            return std::make_unique<SharedFileCredentialProvider>(path, profile);
        }
    }
    LOG_INFO("neither cred path nor provider is provided, using default cred path ",
             FileCredentialProvider::DEFAULT_PATH);
    return std::make_unique<FileCredentialProvider>(FileCredentialProvider::DEFAULT_PATH);
}

ConfigUtils::EndpointDialect peek_endpoint_dialect(const std::string& config_path) {
    std::ifstream in(config_path);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    ConfigUtils::Config c;
    c.doc().Parse(ss.str().c_str());
    // An unreadable file leaves the text empty, which does not parse, so it also gives kiv.
    if (c.doc().HasParseError() || !c.doc().IsObject()) return ConfigUtils::EndpointDialect::kiv;
    return ConfigUtils::read_endpoint_options(c).dialect;
}
