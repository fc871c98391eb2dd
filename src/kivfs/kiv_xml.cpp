#include "kivfs/kiv_xml.h"

#include <openssl/evp.h>
#include <tinyxml2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zentho/common/logger.h"
#include "zentho/thread/error_detail.h"

namespace FileSystem {

static int parse_page_tree(std::string_view body, ListPage& page);

// An XML boolean's true ("true" or "1"), white space around it allowed.
static bool xml_true(std::string_view v) {
    while (!v.empty() && isspace((unsigned char)v.front())) v.remove_prefix(1);
    while (!v.empty() && isspace((unsigned char)v.back())) v.remove_suffix(1);
    return v == "true" || v == "1";
}

static time_t parse_mtime(const char* text) {
    if (!text) return 0;
    // the keys of a page mostly share a few times: reuse the last one parsed
    thread_local char last_text[32] = "";
    thread_local time_t last_time = 0;
    if (strncmp(text, last_text, sizeof(last_text)) == 0) return last_time;
    time_t t = 0;
    struct tm tm = {};
    // "%Y-%m-%dT%H:%M:%S.000Z", read as UTC
    if (strptime(text, "%Y-%m-%dT%H:%M:%S", &tm)) t = timegm(&tm);
    if (strlen(text) < sizeof(last_text)) {
        strcpy(last_text, text);
        last_time = t;
    }
    return t;
}

namespace {

// Character classes of the page reader, one table look-up per byte on its hot loops.
enum : uint8_t { NAME_START = 1, NAME_CHAR = 2, TEXT_STOP = 4 };
struct CharClasses {
    uint8_t c[256] = {};
    constexpr CharClasses() {
        for (int i = 0; i < 256; i++) {
            if ((i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z') || i == '_' || i == ':') c[i] |= NAME_START | NAME_CHAR;
            if ((i >= '0' && i <= '9') || i == '.' || i == '-') c[i] |= NAME_CHAR;
        }
        // where text ends or needs a look: markup, a reference, and what only the general parser reads
        for (int i : {'<', '&', '\0', '\r'}) c[i] |= TEXT_STOP;
    }
};
constexpr CharClasses CHAR_CLASSES{};

// The first byte in [p, end) where text stops (TEXT_STOP), or end.
const char* text_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    // a page is mostly text: sixteen bytes a step
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r');
    const __m128i nul = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)));
        if (int bits = _mm_movemask_epi8(hit)) return p + __builtin_ctz(unsigned(bits));
    }
#endif
    while (p < end && !(CHAR_CLASSES.c[(unsigned char)*p] & TEXT_STOP)) ++p;
    return p;
}

// Reads the usual shape of a listing page (a declaration, one ListBucketResult
// root, elements with text, the five named entities, attributes on the root)
// in one pass without building a tree. Whatever it does not know (comments,
// CDATA, character references, CR, mixed content where a value is read, ...)
// makes it give up, and the general parser reads the page instead; what it
// accepts it reads as the general parser would.
class PageScanner {
public:
    explicit PageScanner(std::string_view body) : m_p(body.data()), m_end(body.data() + body.size()) {}

    bool scan(ListPage& page) {
        skip_ws();
        if (starts_with("<?xml") && m_end - m_p > 5 && is_ws(m_p[5])) {
            const char* e = find("?>");
            if (!e) return false;
            // the general parser stops at a NUL and rejects what it cannot read
            // here, so only plain text is passed over unread
            if (!std::all_of(m_p, e, [](char c) { return (c >= ' ' && c <= '~') || c == '\t' || c == '\n'; }))
                return false;
            m_p = e + 2;
            skip_ws();
        }
        std::string_view name;
        bool empty;
        if (!open_tag(name, empty, true) || !same(name, "ListBucketResult")) return false;
        if (empty) {
            page.next_token.clear();
            page.truncated = page.final_page = false;
        } else if (!root_children(page)) {
            return false;
        }
        skip_ws();
        return m_p == m_end;
    }

private:
    static constexpr int MAX_DEPTH = 16;
    const char* m_p;
    const char* m_end;
    std::string m_key, m_size, m_time, m_value;  // reused from one Contents to the next

    static bool is(char c, uint8_t cls) { return CHAR_CLASSES.c[(unsigned char)c] & cls; }
    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n'; }
    static bool name_start(char c) { return is(c, NAME_START); }
    static bool name_char(char c) { return is(c, NAME_CHAR); }
    // Names here are short: compared inline rather than through a library call.
    static bool same(const char* a, const char* b, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (a[i] != b[i]) return false;
        return true;
    }
    static bool same(std::string_view a, std::string_view b) {
        return a.size() == b.size() && same(a.data(), b.data(), a.size());
    }
    void skip_ws() {
        while (m_p < m_end && is_ws(*m_p)) ++m_p;
    }
    bool starts_with(std::string_view s) const {
        return size_t(m_end - m_p) >= s.size() && same(m_p, s.data(), s.size());
    }
    const char* find(std::string_view s) const {
        std::string_view rest(m_p, size_t(m_end - m_p));
        size_t i = rest.find(s);
        return i == rest.npos ? nullptr : m_p + i;
    }

    // At "<": a start tag; attributes only where allowed, and then at most one.
    bool open_tag(std::string_view& name, bool& empty, bool attrs_allowed) {
        if (m_p >= m_end || *m_p != '<') return false;
        ++m_p;
        const char* n = m_p;
        if (m_p >= m_end || !name_start(*m_p)) return false;
        const char* p = m_p + 1;
        while (p < m_end && name_char(*p)) ++p;
        m_p = p;
        name = std::string_view(n, size_t(m_p - n));
        int attrs = 0;
        for (;;) {
            const char* before = m_p;
            skip_ws();
            if (m_p >= m_end) return false;
            if (*m_p == '>') {
                ++m_p;
                empty = false;
                return true;
            }
            if (*m_p == '/') {
                if (m_p + 1 >= m_end || m_p[1] != '>') return false;
                m_p += 2;
                empty = true;
                return true;
            }
            if (before == m_p || !attrs_allowed || attrs++ || !name_start(*m_p)) return false;
            while (m_p < m_end && name_char(*m_p)) ++m_p;
            skip_ws();
            if (m_p >= m_end || *m_p != '=') return false;
            ++m_p;
            skip_ws();
            if (m_p >= m_end || (*m_p != '"' && *m_p != '\'')) return false;
            char q = *m_p++;
            while (m_p < m_end && *m_p != q) {
                if (*m_p == '<' || *m_p == '&' || *m_p == '\0' || *m_p == '\r') return false;
                ++m_p;
            }
            if (m_p >= m_end) return false;
            ++m_p;
        }
    }

    // At "</": the end tag of name, exactly.
    bool close_tag(std::string_view name) {
        if (!starts_with("</")) return false;
        m_p += 2;
        if (!starts_with(name)) return false;
        m_p += name.size();
        if (m_p >= m_end || *m_p != '>') return false;
        ++m_p;
        return true;
    }

    // Text up to the next "<", entities resolved into out when out is given.
    bool text(std::string* out) {
        const char* s = m_p;
        for (;;) {
            const char* p = text_stop(m_p, m_end);
            m_p = p;
            if (p == m_end || *p == '<') break;
            if (*p != '&') return false;  // NUL or CR
            if (out) out->append(s, size_t(p - s));
            static const struct {
                std::string_view ref;
                char c;
            } refs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool known = false;
            for (auto& r : refs) {
                if (starts_with(r.ref)) {
                    if (out) out->push_back(r.c);
                    m_p += r.ref.size();
                    known = true;
                    break;
                }
            }
            if (!known) return false;
            s = m_p;
        }
        if (out) out->append(s, size_t(m_p - s));
        return m_p < m_end;
    }

    // The text of an element whose start tag was read: no child elements; a
    // text of white space alone is left to the general parser.
    bool value(std::string_view name, bool empty, std::string& out) {
        out.clear();
        if (empty) return true;
        const char* s = m_p;
        if (!text(&out)) return false;
        // (a value's text holds no CR here: text() gives up on one)
        if (m_p != s && std::all_of(s, m_p, [](char c) { return is_ws(c) || c == '\v' || c == '\f'; })) return false;
        return close_tag(name);
    }

    // Reads the children of an element whose start tag was read, and its end
    // tag: take(name, empty) reads a child (1), leaves it to be skipped (0) or
    // gives up (-1).
    template <typename Take>
    bool children(std::string_view parent, int depth, Take&& take) {
        for (;;) {
            if (!text(nullptr)) return false;
            if (starts_with("</")) return close_tag(parent);
            std::string_view name;
            bool empty;
            if (!open_tag(name, empty, false)) return false;
            int r = take(name, empty);
            if (r < 0 || (r == 0 && !empty && !skip_element(name, depth))) return false;
        }
    }

    // Skips the content and end tag of an element whose start tag was read.
    bool skip_element(std::string_view name, int depth) {
        return depth <= MAX_DEPTH && children(name, depth + 1, [](std::string_view, bool) { return 0; });
    }

    // The first of repeated values counts, as with the general parser.
    bool first_value(std::string_view name, bool empty, bool& have, std::string& into) {
        if (!value(name, empty, m_value)) return false;
        if (!have) into.swap(m_value), have = true;
        return true;
    }

    bool contents(ListPage& page) {
        bool have_key = false, have_size = false, have_time = false;
        m_key.clear(), m_size.clear(), m_time.clear();
        bool ok = children("Contents", 2, [&](std::string_view name, bool empty) {
            if (same(name, "Key")) return first_value(name, empty, have_key, m_key) ? 1 : -1;
            if (same(name, "Size")) return first_value(name, empty, have_size, m_size) ? 1 : -1;
            if (same(name, "LastModified")) return first_value(name, empty, have_time, m_time) ? 1 : -1;
            return 0;
        });
        if (!ok || !have_key || !have_size) return false;  // the general parser reports it
        page.contents.push_back({std::move(m_key), m_size.empty() ? 0 : strtoll(m_size.c_str(), nullptr, 10),
                                 parse_mtime(have_time && !m_time.empty() ? m_time.c_str() : nullptr)});
        return true;
    }

    bool common_prefix(ListPage& page) {
        bool have = false;
        std::string prefix;
        bool ok = children("CommonPrefixes", 2, [&](std::string_view name, bool empty) {
            if (same(name, "Prefix")) return first_value(name, empty, have, prefix) ? 1 : -1;
            return 0;
        });
        if (!ok || !have) return false;
        page.prefixes.push_back(std::move(prefix));
        return true;
    }

    bool root_children(ListPage& page) {
        bool have_token = false, have_truncated = false;
        std::string token, truncated;
        bool ok = children("ListBucketResult", 1, [&](std::string_view name, bool empty) {
            if (same(name, "Contents")) return !empty && contents(page) ? 1 : -1;
            if (same(name, "CommonPrefixes")) return !empty && common_prefix(page) ? 1 : -1;
            if (same(name, "NextContinuationToken")) return first_value(name, empty, have_token, token) ? 1 : -1;
            if (same(name, "IsTruncated")) return first_value(name, empty, have_truncated, truncated) ? 1 : -1;
            return 0;
        });
        if (!ok) return false;
        page.next_token = std::move(token);
        page.truncated = xml_true(truncated);
        page.final_page = have_truncated && !page.truncated;
        return true;
    }
};

}  // namespace

int parse_list_page(std::string_view body, ListPage& page) {
    size_t n_contents = page.contents.size(), n_prefixes = page.prefixes.size();
    std::string token = page.next_token;
    if (!PageScanner(body).scan(page)) {
        page.contents.resize(n_contents);
        page.prefixes.resize(n_prefixes);
        page.next_token = std::move(token);
        if (parse_page_tree(body, page) < 0) return -1;
    }
    if (page.truncated && page.next_token.empty())
        LOG_ERROR_RETURN(EIO, -1, "unexpected response, truncated listing without a continuation token");
    // a token on a page marked final leads nowhere: stores that send one would be listed forever
    if (page.final_page) page.next_token.clear();
    return 0;
}

// A character reference to U+0000 ("&#0;", "&#x00;"): the general parser
// writes a NUL for it, which ends the text it hands out, so a key holding one
// would come out cut, as another key.
static bool nul_reference(std::string_view body) {
    for (size_t i = body.find("&#"); i != std::string_view::npos; i = body.find("&#", i + 2)) {
        size_t p = i + 2;
        if (p < body.size() && (body[p] == 'x' || body[p] == 'X')) p++;
        size_t digits = p;
        while (p < body.size() && body[p] == '0') p++;
        if (p > digits && p < body.size() && body[p] == ';') return true;
    }
    return false;
}

static int parse_page_tree(std::string_view body, ListPage& page) {
    // (the page scanner gives up on every character reference, so only this parser meets them)
    if (nul_reference(body)) {
        zentho::set_error_detail(EILSEQ, "a listed name holds a NUL character (&#0;)");
        LOG_ERROR_RETURN(EILSEQ, -1, "unexpected response, a listed name holds a NUL character");
    }
    // One document per thread, kept between pages: its node pools stay allocated
    // instead of being built and freed (and the heap grown and trimmed) per page.
    // Parsing does not yield, so the coroutines of a thread never share it at once.
    thread_local tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        LOG_ERROR_RETURN(EINVAL, -1, "failed to parse resp_body ", doc.ErrorStr());
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root || strcmp(root->Name(), "ListBucketResult") != 0 || root->NextSiblingElement())
        LOG_ERROR_RETURN(EIO, -1, "unexpected response, not a listing result, root: ", root ? root->Name() : "none");
    for (auto* c = root->FirstChildElement("Contents"); c; c = c->NextSiblingElement("Contents")) {
        auto* key = c->FirstChildElement("Key");
        auto* size = c->FirstChildElement("Size");
        if (!key || !size) LOG_ERROR_RETURN(EINVAL, -1, "unexpected response");
        const char* k = key->GetText();
        const char* s = size->GetText();
        auto* lm = c->FirstChildElement("LastModified");
        page.contents.push_back(
            {k ? k : "", s ? strtoll(s, nullptr, 10) : 0, parse_mtime(lm ? lm->GetText() : nullptr)});
    }
    for (auto* p = root->FirstChildElement("CommonPrefixes"); p;
         p = p->NextSiblingElement("CommonPrefixes")) {
        auto* prefix = p->FirstChildElement("Prefix");
        if (!prefix) LOG_ERROR_RETURN(EINVAL, -1, "unexpected response");
        const char* t = prefix->GetText();
        page.prefixes.emplace_back(t ? t : "");
    }
    auto* token = root->FirstChildElement("NextContinuationToken");
    const char* t = token ? token->GetText() : nullptr;
    page.next_token = t ? t : "";
    auto* truncated = root->FirstChildElement("IsTruncated");
    const char* tr = truncated ? truncated->GetText() : nullptr;
    page.truncated = tr && xml_true(tr);
    page.final_page = truncated && !page.truncated;
    return 0;
}

std::string_view xml_root_name(std::string_view body) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto skip_ws = [&] {
        while (!body.empty() && is_ws(body.front())) body.remove_prefix(1);
    };
    skip_ws();
    if (body.starts_with("<?xml") && body.size() > 5 && is_ws(body[5])) {
        size_t end = body.find("?>");
        if (end == body.npos) return {};
        body.remove_prefix(end + 2);
        skip_ws();
    }
    while (body.starts_with("<!--")) {
        size_t end = body.find("-->", 4);
        if (end == body.npos) return {};
        body.remove_prefix(end + 3);
        skip_ws();
    }
    if (body.size() < 2 || body[0] != '<') return {};
    auto name_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; };
    auto name_char = [&](char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
    if (!name_start(body[1])) return {};
    size_t n = 2;
    while (n < body.size() && name_char(body[n])) n++;
    // the name must end the tag's name: a byte outside the names read here gives up
    if (n == body.size() || !(is_ws(body[n]) || body[n] == '>' || body[n] == '/')) return {};
    return body.substr(1, n - 1);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string delete_body(const std::vector<std::string>& keys, size_t begin, size_t end) {
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (size_t i = begin; i < end && i < keys.size(); ++i)
        body.append("<Object><Key>").append(xml_escape(keys[i])).append("</Key></Object>");
    body.append("</Delete>");
    return body;
}

int parse_delete_result(std::string_view body, std::vector<DeleteFailure>& failures) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return 0;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        LOG_ERROR_RETURN(EINVAL, -1, "failed to parse resp_body ", doc.ErrorStr());
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root || strcmp(root->Name(), "DeleteResult") != 0 || root->NextSiblingElement())
        LOG_ERROR_RETURN(EIO, -1, "unexpected response, not a delete result, root: ", root ? root->Name() : "none");
    auto text = [](const tinyxml2::XMLElement* e, const char* name) {
        auto* c = e->FirstChildElement(name);
        const char* t = c ? c->GetText() : nullptr;
        return std::string(t ? t : "");
    };
    for (auto* e = root->FirstChildElement("Error"); e; e = e->NextSiblingElement("Error"))
        failures.push_back({text(e, "Key"), text(e, "Code"), text(e, "Message")});
    return 0;
}

std::string content_md5(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, digest, int(n));
    return std::string(reinterpret_cast<char*>(b64), size_t(len));
}

}  // namespace FileSystem
