#pragma once
// The credentials an S3 client finds without being told: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then a
// profile of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
// ~/.aws/credentials; AWS_PROFILE, else "default"). Both are read once, at
// validate: neither source says when its keys expire.

#include <memory>
#include <string>

#include "config/config.h"
#include "config/credential_provider.h"

class StaticCredentialProvider : public CredentialProvider {
public:
    std::string access_key_id() override { return m_id; }
    std::string access_key_secret() override { return m_secret; }
    std::string security_token() override { return m_token; }
    int64_t expiration() override { return -1; }
    int reset() override { return 0; }

protected:
    // fills the keys; a missing id or secret fails with EINVAL and says why
    int set(std::string id, std::string secret, std::string token, const std::string& where, std::string& error);
    std::string m_id, m_secret, m_token;
};

class EnvCredentialProvider : public StaticCredentialProvider {
public:
    bool validate(std::string& error) override;
};

class SharedFileCredentialProvider : public StaticCredentialProvider {
public:
    SharedFileCredentialProvider(std::string path, std::string profile)
        : m_path(std::move(path)), m_profile(std::move(profile)) {}
    bool validate(std::string& error) override;
    const std::string& path() const { return m_path; }

private:
    std::string m_path, m_profile;
};

// The keys of one profile of an INI credentials file; -1 with errno and the
// reason in error when the file cannot be read, is too large or has no such
// profile.
struct ProfileKeys {
    std::string id, secret, token;
};
int read_credentials_profile(const std::string& path, const std::string& profile, ProfileKeys& keys,
                             std::string& error);

// The shared credentials file's path from the environment (empty when HOME is unset too).
std::string shared_credentials_path();

// The provider used when the caller names none: for the S3 dialect the
// environment when AWS_ACCESS_KEY_ID is set, else the shared credentials
// file when it exists; otherwise (and always for the service's own dialect)
// the JSON credential file at its default path.
std::unique_ptr<CredentialProvider> new_default_credential_provider(ConfigUtils::EndpointDialect dialect);

// The dialect a configuration file asks for, read without logging (a file
// that does not parse gives the default; the dataset reports it later).
ConfigUtils::EndpointDialect peek_endpoint_dialect(const std::string& config_path);
