#pragma once
// Lists a very large prefix with many listing requests in flight: the key
// space under the prefix is cut into ranges on the fly, T OS threads with W
// coroutines each list different ranges, and every object found reaches one
// consumer through a bounded ring. Ranges never overlap, so each object is
// delivered once, in no particular global order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivfs/kivfs_v2.h"
#include "zentho/fs/filesystem.h"

namespace FileSystem {

class KivFastList : public zentho::Object {
public:
    // Starts the listing in the background: 0, or -1 with errno.
    virtual int init() = 0;
    // Delivers listed objects to cb until the listing ends, `limit` objects
    // were delivered (when limit >= 0) or the lister stops. The number
    // delivered, or -1 with errno = the lister's first error. One consumer at
    // a time, on a runtime thread; not to be called again after the end.
    virtual int64_t list_objects(void* ctx, ListCallback cb, int64_t limit) = 0;
    // Ends the listing early; from any runtime thread.
    virtual void stop() = 0;
};

// threads OS threads with workers listing coroutines each (both at least 1).
// The file system is not owned and must outlive the lister. Null with errno
// when the lister cannot be started.
KivFastList* new_kiv_fast_list(KIVListFs* fs, std::string_view bucket, std::string_view prefix, int threads,
                               int workers);

// Strict UTF-8 decoding (no overlong forms, surrogates or values past
// U+10FFFF): false on invalid input, `out` then unspecified.
bool utf8_to_utf32(std::string_view in, std::u32string& out);
// Appends the UTF-8 form; false for a surrogate or a value past U+10FFFF.
bool utf32_to_utf8(std::u32string_view in, std::string& out);

// A key strictly between low and high in code-point order, found over the
// alphabet spanned by printable ASCII and the code points of both keys; an
// empty high has no bound. Empty when low is not below a set high. Holds no
// surrogate the inputs do not hold. The result is not below high when the
// alphabet has no room (high is low followed only by the alphabet's smallest
// code point); callers check before they split.
std::u32string fast_list_midpoint(std::u32string_view low, std::u32string_view high);

// Cut points for the unlisted rest (last, high) of a range after a page,
// where `keys` are the page's keys in order (relative to the prefix, valid
// UTF-8) and last is the final one: up to `count` keys, increasing, strictly
// between last and high (an empty high has no bound), each a little under one
// page's spread beyond the one before (less under it the more evenly the page's
// keys are spread), reading keys as numbers over the characters the page holds.
// False when the page shows no spread to go by (the caller falls back to the
// midpoint); true with no cuts when the rest looks shorter than a page.
bool fast_list_cuts(const std::vector<std::string_view>& keys, std::string_view high, int count,
                    std::vector<std::string>& cuts);

}  // namespace FileSystem
