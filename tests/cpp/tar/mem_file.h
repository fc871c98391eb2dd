#pragma once
// Read-only files over caller-owned memory, for tests and fuzzers: pread is
// bounded by the length given, fstat reports it. The memory must outlive the
// file.

#include <cerrno>
#include <cstring>

#include "zentho/fs/virtual-file.h"

class MemFile : public zentho::fs::VirtualReadOnlyFile {
public:
    MemFile(const void* data, size_t len) : m_data(static_cast<const char*>(data)), m_len(len) {}
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        if (size_t(offset) >= m_len) return 0;
        size_t n = m_len - size_t(offset);
        if (count < n) n = count;
        memcpy(buf, m_data + offset, n);
        return ssize_t(n);
    }
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_size = off_t(m_len);
        st->st_mode = S_IFREG | 0644;
        return 0;
    }
    int close() override { return 0; }
    zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }

private:
    const char* m_data;
    size_t m_len;
};
