/*
 * Shared pieces of the data object model: lseek-style positioning with no range check, error
 * objects built from an errno and a message, a test for read failures that retrying cannot mend,
 * and a helper that copies a read into a new buffer the caller owns.
 */
#include "object/dataobject.h"

#include "zentho/common/logger.h"
#include "zentho/net/tls-stream.h"
#include "zentho/thread/error_detail.h"

int64_t IDataObject::seek(int64_t offset, int whence) {
    switch (whence) {
        case 0: position = offset; break;
        // wrapping arithmetic: the offsets are unchecked by design
        case 1: position = int64_t(uint64_t(position) + uint64_t(offset)); break;
        case 2: position = int64_t(uint64_t(size) + uint64_t(offset)); break;
        default: LOG_ERROR_RETURN(EINVAL, -1, "invalid whence value");
    }
    return position;
}

IDataObject* new_error_dataobject(std::string key, int err, std::string msg) {
    // The size of 0 is replaced at once by set_error with -err, so the object reads as failed from
    // the start.
    auto* obj = new IDataObjectRO(std::move(key), 0, "");
    obj->set_error(err, std::move(msg));
    return obj;
}

bool final_read_error(int e) { return e == ESTALE || e == zentho::net::TLS_VERIFY_FAILED; }

std::string read_error_reason(int e) {
    std::string text = e == zentho::net::TLS_VERIFY_FAILED ? zentho::net::tls_last_verify_failure()
                                                           : zentho::error_detail(e);
    // A reason "x" becomes ": x", ready to append to a message; no reason gives an empty string,
    // so callers can append either way.
    return text.empty() ? text : ": " + text;
}

bool negative_position(const IDataObject& obj) {
    if (obj.position >= 0) return false;
    int64_t position = obj.position;
    LOG_ERROR("read at a negative position ", VALUE(position), " [key=", obj.key, "]");
    errno = EINVAL;
    return true;
}

IBuffer* read_to_private_buffer(IDataObject& obj, uint64_t count) {
    auto* buf = new MemBuffer(count);
    if (!buf->data) {
        delete buf;
        errno = ENOMEM;
        return nullptr;
    }
    // A short read fails like an error: errno stays as readinto left it, and the partial bytes go
    // with the buffer.
    if (obj.readinto(buf->data, count) != int64_t(count)) {
        delete buf;
        return nullptr;
    }
    return buf;
}
