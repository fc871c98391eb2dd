#include "dataset/object_wrap_file.h"

// A failed object operation must not look like success to a file caller:
// errno is the object's error number when the operation left none.
static int object_errno(const IDataObject* o) {
    if (errno > 0) return errno;
    return o->size < 0 ? int(-o->size) : EIO;
}

int ObjectWrapFile::close() {
    int r = m_object->close();
    if (r < 0) errno = object_errno(m_object);
    return r;
}

ssize_t ObjectWrapFile::read(void* buf, size_t count) {
    errno = 0;
    int64_t r = m_object->readinto(buf, count);
    if (r < 0) errno = object_errno(m_object);
    return ssize_t(r);
}

ssize_t ObjectWrapFile::write(const void* buf, size_t count) {
    errno = 0;
    int64_t r = m_object->write(buf, count);
    if (r < 0) errno = object_errno(m_object);
    return ssize_t(r);
}

ssize_t ObjectWrapFile::pread(void* buf, size_t count, off_t offset) {
    errno = 0;
    if (m_object->seek(offset, SEEK_SET) < 0) {
        errno = object_errno(m_object);
        return -1;
    }
    return read(buf, count);
}
