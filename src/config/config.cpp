/*
 * Holds a parsed JSON configuration in a rapidjson document whose values live in a pool allocator
 * owned beside it, and reads values by JSON Pointer with defaults for absent keys. Static tables
 * list every key of each group with its expected type; CheckTypes walks them, and known_keys turns
 * the same tables into the list given to hosts. ParseJSON loads a file and then runs the type
 * check, so a Config it returns true for has its listed keys of the listed types.
 * read_endpoint_options derives the dialect, addressing style and region, consulting the
 * environment when no region is configured.
 */
#include "config/config.h"

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/pointer.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zentho/common/logger.h"

namespace ConfigUtils {

static constexpr size_t POOL_CHUNK = 64 * 1024;

Config::Config()
    : m_alloc(std::make_unique<Allocator>(POOL_CHUNK)),
      m_doc(std::make_unique<Document>(m_alloc.get())) {}

// Delegates to the default constructor for a fresh pool, then deep-copies into it, so the copy
// shares no memory with other.
Config::Config(const Config& other) : Config() { m_doc->CopyFrom(*other.m_doc, *m_alloc); }

Config& Config::operator=(const Config& other) {
    if (this != &other) {
        auto alloc = std::make_unique<Allocator>(POOL_CHUNK);
        auto doc = std::make_unique<Document>(alloc.get());
        doc->CopyFrom(*other.m_doc, *alloc);
        // The document is replaced before the allocator, so the old document is destroyed while
        // the old pool that holds its values still exists.
        m_doc = std::move(doc);
        m_alloc = std::move(alloc);
    }
    return *this;
}

Config::~Config() {
    m_doc.reset();  // the document's values live in the pool: drop it first
    m_alloc.reset();
}

const Config::Value* Config::find(const char* pointer) const {
    return rapidjson::GenericPointer<Value>(pointer).Get(*m_doc);
}

int32_t Config::get_int(const char* pointer, int32_t def) const {
    auto* v = find(pointer);
    if (!v) return def;
    // A present key of the wrong type gives 0, not def: "timeoutMs": "5" reads as 0. get_uint and
    // get_string do the same with 0 and an empty string, and CheckTypes is what rejects such
    // files.
    return v->IsInt() ? v->GetInt() : 0;
}

uint32_t Config::get_uint(const char* pointer, uint32_t def) const {
    auto* v = find(pointer);
    if (!v) return def;
    return v->IsUint() ? v->GetUint() : 0;
}

std::string Config::get_string(const char* pointer, const std::string& def) const {
    auto* v = find(pointer);
    if (!v) return def;
    return v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Only a JSON true counts; absent, false, 1 or "true" all give false.
bool Config::is_true(const char* pointer) const {
    auto* v = find(pointer);
    return v && v->IsTrue();
}

// An absent key passes, so only the keys that are present get type-checked.
bool Config::absent_or_int(const char* p) const {
    auto* v = find(p);
    return !v || v->IsInt();
}
bool Config::absent_or_uint(const char* p) const {
    auto* v = find(p);
    return !v || v->IsUint();
}
bool Config::absent_or_string(const char* p) const {
    auto* v = find(p);
    return !v || v->IsString();
}
bool Config::absent_or_bool(const char* p) const {
    auto* v = find(p);
    return !v || v->IsBool();
}
bool Config::absent_or_object(const char* p) const {
    auto* v = find(p);
    return !v || v->IsObject();
}

// Copies the subtree into the child's own pool so it outlives parent; an absent pointer leaves the
// child's document null, which is not an object.
Config sub_config(const Config& parent, const char* pointer) {
    Config c;
    if (auto* v = parent.find(pointer)) c.doc().CopyFrom(*v, c.doc().GetAllocator());
    return c;
}

namespace {

enum class Kind { Int, Uint, String, Bool };

struct KeyType {
    const char* pointer;
    Kind kind;
};

// Stops at the first mismatch; p + 1 drops the leading '/', so "/timeoutMs" is logged as
// timeoutMs.
bool check_keys(const Config& c, const KeyType* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char* p = keys[i].pointer;
        bool ok = false;
        switch (keys[i].kind) {
            case Kind::Int: ok = c.absent_or_int(p); break;
            case Kind::Uint: ok = c.absent_or_uint(p); break;
            case Kind::String: ok = c.absent_or_string(p); break;
            case Kind::Bool: ok = c.absent_or_bool(p); break;
        }
        if (!ok) LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", p + 1);
    }
    return true;
}

// N is deduced from the table's array type, so a table can grow without a count to update.
template <size_t N>
bool check_keys(const Config& c, const KeyType (&keys)[N]) {
    return check_keys(c, keys, N);
}

}  // namespace

// A group is a JSON object: keys looked up in anything else are silently absent.
static bool is_object(const Config& c) { return c.doc().IsObject(); }

// Every key the connector reads, by group: the type checks and the list given to hosts
// (which refuse keys outside it) both come from these tables.
static const KeyType DATASET_KEYS[] = {
    {"/prefetchMB", Kind::Int},     {"/prefetchConcurrency", Kind::Int},
    {"/prefetchWorker", Kind::Int}, {"/timeoutMs", Kind::Int},
    {"/enableFastList", Kind::Bool}, {"/listConcurrency", Kind::Int},
    {"/listWorker", Kind::Int},     {"/releaseGil", Kind::Bool},
    {"/retryMaxAttempts", Kind::Int}, {"/retryMaxTimeMs", Kind::Int},
    {"/readAheadMB", Kind::Int},
};
static const KeyType CHECKPOINT_KEYS[] = {
    {"/prefetchIoSizeMB", Kind::Int}, {"/prefetchConcurrency", Kind::Int},
    {"/prefetchWorker", Kind::Int},   {"/writeIoSizeMB", Kind::Int},
    {"/uploadIoSizeMB", Kind::Int},   {"/uploadConcurrency", Kind::Int},
    {"/uploadBufferSizeMB", Kind::Int},
};
// logLevel is Uint, so a negative level fails the check instead of being read.
static const KeyType TOP_KEYS[] = {{"/logLevel", Kind::Uint},        {"/logPath", Kind::String},
                                   {"/auditPath", Kind::String},     {"/endpointDialect", Kind::String},
                                   {"/region", Kind::String},        {"/addressingStyle", Kind::String}};

bool DataSetConfig::CheckTypes() {
    if (!is_object(*this)) LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", "datasetConfig");
    return check_keys(*this, DATASET_KEYS);
}

bool CheckpointConfig::CheckTypes() {
    if (!is_object(*this)) LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", "checkpointConfig");
    return check_keys(*this, CHECKPOINT_KEYS);
}

// A dialect or addressing style nobody speaks cannot be replaced by a default:
// every request would go out in a form the endpoint does not take.
static bool check_choice(const Config& c, const char* pointer, std::span<const std::string_view> allowed) {
    auto* v = c.find(pointer);
    if (!v) return true;
    // The value is read as a string unchecked; ConnectorConfig::CheckTypes calls this only after
    // check_keys has confirmed these keys are strings.
    std::string_view text(v->GetString(), v->GetStringLength());
    std::string names;
    for (auto a : allowed) {
        // The match is exact and case-sensitive; on failure names lists every allowed value, e.g.
        // 'kiv', 's3'.
        if (text == a) return true;
        names += std::string(names.empty() ? "'" : ", '") + std::string(a) + "'";
    }
    LOG_ERROR_RETURN(EINVAL, false, "invalid value for ", pointer + 1, " '", text, "' (one of ", names, ")");
}

static constexpr std::string_view DIALECTS[] = {"kiv", "s3"};
static constexpr std::string_view ADDRESSING_STYLES[] = {"path", "virtual"};
struct Choice {
    const char* pointer;
    std::span<const std::string_view> values;
};
// Both pointers are top-level, so among the tables only TOP_KEYS entries match them.
static const Choice CHOICES[] = {{"/endpointDialect", DIALECTS}, {"/addressingStyle", ADDRESSING_STYLES}};

bool ConnectorConfig::CheckTypes() {
    if (!is_object(*this)) LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", "the document root (not an object)");
    if (!check_keys(*this, TOP_KEYS)) return false;
    for (const Choice& c : CHOICES)
        if (!check_choice(*this, c.pointer, c.values)) return false;
    if (find("/datasetConfig")) {
        // Each group is checked on a copy with the group as its root, because the group tables use
        // pointers relative to the group; a failure is logged twice, once for the key and once for
        // the group.
        DataSetConfig ds(sub_config(*this, "/datasetConfig"));
        if (!ds.CheckTypes()) LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", "datasetConfig");
    }
    if (find("/checkpointConfig")) {
        CheckpointConfig cp(sub_config(*this, "/checkpointConfig"));
        if (!cp.CheckTypes())
            LOG_ERROR_RETURN(EINVAL, false, "type mismatch for ", "checkpointConfig");
    }
    return true;
}

std::vector<KnownKey> known_keys() {
    std::vector<KnownKey> out;
    auto add = [&](const char* group, std::span<const KeyType> keys) {
        for (const KeyType& k : keys) {
            // Names are given without the leading '/', and the top-level group is named by the
            // empty string.
            KnownKey known{group, k.pointer + 1, {}};
            // A key gets choices when its pointer string equals a CHOICES pointer, whatever its
            // group.
            for (const Choice& c : CHOICES)
                if (std::string_view(c.pointer) == k.pointer) known.choices.assign(c.values.begin(), c.values.end());
            out.push_back(std::move(known));
        }
    };
    add("", TOP_KEYS);
    add("datasetConfig", DATASET_KEYS);
    add("checkpointConfig", CHECKPOINT_KEYS);
    return out;
}

// Any dialect other than s3 is named kiv.
const char* dialect_name(EndpointDialect d) { return d == EndpointDialect::s3 ? "s3" : "kiv"; }

EndpointOptions read_endpoint_options(const Config& top) {
    EndpointOptions o;
    // Only the exact string "s3" selects S3, and only "virtual" turns path-style addressing off;
    // anything else, a wrong type included, keeps the defaults.
    if (top.get_string("/endpointDialect", "kiv") == "s3") o.dialect = EndpointDialect::s3;
    o.path_style = top.get_string("/addressingStyle", "path") != "virtual";
    std::string region = top.get_string("/region", "");
    if (!region.empty()) o.region = region;
    // A configured region wins; otherwise AWS_REGION, then AWS_DEFAULT_REGION, skipping empty
    // values; with neither set the EndpointOptions default stays.
    if (region.empty()) {
        for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
            const char* v = getenv(name);
            if (v && *v) {
                o.region = v;
                break;
            }
        }
    }
    return o;
}

bool ParseJSON(const char* path, Config& config) {
    FILE* fp = fopen(path, "rb");
    if (!fp) LOG_ERROR_RETURN(0, false, "error open json file: ", path, ' ', ERRNO());
    // A 64 KiB buffer through which the stream reads the file in chunks.
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    rapidjson::FileReadStream is(fp, buf.get(), 64 * 1024);
    config.doc().ParseStream(is);
    // The file is closed before the parse result is examined, so every path below returns without
    // an open handle.
    fclose(fp);
    if (config.doc().HasParseError()) {
        LOG_ERROR("error parse json: ", path, ' ', ERRNO(EINVAL), " at offset ",
                  config.doc().GetErrorOffset(), ": ",
                  rapidjson::GetParseError_En(config.doc().GetParseError()));
        // Parse and type failures both leave errno at EINVAL for the caller.
        errno = EINVAL;
        return false;
    }
    if (!config.CheckTypes()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace ConfigUtils
