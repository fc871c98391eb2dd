// libFuzzer target over listing pages, differential: whatever the one-pass
// page reader accepts must read exactly as the general XML parser reads it
// (keys, sizes, times, prefixes, token). The source is included so that both
// readers can be called on their own.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivfs/kiv_xml.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        zentho::set_log_level(zentho::ALOG_FATAL);
        return true;
    }();
    (void)quiet;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    FileSystem::ListPage fast, tree;
    if (!FileSystem::PageScanner(body).scan(fast)) {
        FileSystem::parse_list_page(body, tree);  // must not crash either way
        return 0;
    }
    if (FileSystem::parse_page_tree(body, tree) != 0) abort();
    if (fast.contents.size() != tree.contents.size() || fast.prefixes != tree.prefixes ||
        fast.next_token != tree.next_token || fast.truncated != tree.truncated || fast.final_page != tree.final_page)
        abort();
    for (size_t i = 0; i < fast.contents.size(); i++) {
        const auto &a = fast.contents[i], &b = tree.contents[i];
        if (a.key != b.key || a.size != b.size || a.mtime != b.mtime) abort();
    }
    return 0;
}
