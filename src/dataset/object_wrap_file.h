#pragma once
// A data object presented as a file, so that the tar code can read stored
// objects and write new ones through the file interfaces. Reads and writes go
// to the object at its own position; pread seeks the object first. Used by
// one thread at a time, like the object.

#include "object/dataobject.h"
#include "zentho/fs/virtual-file.h"

// Positional and modifying writes fail with ENOSYS: objects are written in
// order, through write.
class ObjectWrapFile : public zentho::fs::VirtualReadOnlyFile {
public:
    // With ownership the object is destroyed with the wrapper.
    ObjectWrapFile(IDataObject* object, bool ownership) : m_object(object), m_ownership(ownership) {}
    ~ObjectWrapFile() override {
        if (m_ownership) delete m_object;
    }

    // The object's close: for a written object, where its upload completes.
    int close() override;
    int shutdown(int) override { return 0; }
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    off_t lseek(off_t offset, int whence) override { return m_object->seek(offset, whence); }
    // Only st_size is set: the object's size, negative for an error object.
    int fstat(struct stat* st) override {
        st->st_size = off_t(m_object->size);
        return 0;
    }

    zentho::fs::IFileSystem* filesystem() override { ZENTHO_ENOSYS(nullptr); }

    IDataObject* object() const { return m_object; }

private:
    IDataObject* m_object;
    bool m_ownership;
};
