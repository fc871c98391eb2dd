#pragma once
// What errno cannot say about a failure (a server's error code and message),
// kept beside errno for whoever reports it. Like errno it is the running
// coroutine's: set just before a failing return, read right after the call.
// A record made by another coroutine of the same OS thread reads as empty, so
// a detail is lost rather than given to the wrong failure.

#include <string>
#include <string_view>

namespace zentho {

// Texts come from peers: longer ones are cut to this many bytes.
constexpr size_t ERROR_DETAIL_LIMIT = 1024;

// The detail of one failure and the errno it explains.
struct ErrorDetail {
    int err = 0;
    std::string text;
};

// Records text for a failure with errno err: control characters become blanks,
// the text is cut at ERROR_DETAIL_LIMIT (at a UTF-8 character boundary).
void set_error_detail(int err, std::string_view text);
void clear_error_detail();
// The running coroutine's detail when it explains err, else empty.
std::string error_detail(int err);

// Moves the running coroutine's record out (leaving it empty) and puts one in:
// how a call forwarded to another thread brings its detail back with errno.
ErrorDetail take_error_detail();
void put_error_detail(ErrorDetail detail);

}  // namespace zentho
