#include "module/mmap_buffer.h"

#include <cstring>
#include <string>

#include "module/host_guard.h"
#include "object/object_mmap.h"

namespace py = pybind11;

namespace {

DataObjectMmapRO* mapped_of(PyObject* obj) {
    try {
        return dynamic_cast<DataObjectMmapRO*>(&py::handle(obj).cast<IDataObject&>());
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

int buffer_error(const std::string& text) {
    PyErr_SetString(PyExc_BufferError, text.c_str());
    return -1;
}

// Read-only, one dimension, format "B", length = object size. The view holds
// a reference to the object, and the mapping lives as long as the object.
int get_buffer(PyObject* obj, Py_buffer* view, int flags) {
    view->obj = nullptr;
    DataObjectMmapRO* m = mapped_of(obj);
    if (!m) return buffer_error("only a mapped object (open_ro type 1) exposes a buffer");
    if (flags & PyBUF_WRITABLE) return buffer_error("a mapped object is read-only");
    const void* addr = nullptr;
    uint64_t len = 0;
    // the first use sets the mapping up, as a read in another thread may at once
    connector::HostCall call(static_cast<IDataObject*>(m));
    if (call.wait([&] { return m->export_view(&addr, &len); }) < 0) {
        int e = errno;
        char text[128];
        std::string msg = "buffer failed, errno=" + std::to_string(e) + "(" + strerror_r(e, text, sizeof(text)) + ")";
        if (m->size < 0) msg += ", msg=" + m->label;
        return buffer_error(msg);
    }
    if (PyBuffer_FillInfo(view, obj, const_cast<void*>(addr), Py_ssize_t(len), 1, flags) < 0) {
        m->release_view();
        return -1;
    }
    return 0;
}

void release_buffer(PyObject* obj, Py_buffer*) {
    if (DataObjectMmapRO* m = mapped_of(obj)) m->release_view();
}

}  // namespace

void enable_mapped_buffer(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    heap->as_buffer.bf_getbuffer = &get_buffer;
    heap->as_buffer.bf_releasebuffer = &release_buffer;
    type->tp_as_buffer = &heap->as_buffer;
    PyType_Modified(type);
}

void sync_mapped_error(IDataObject& obj) {
    if (auto* m = dynamic_cast<DataObjectMmapRO*>(&obj)) m->sync_error();
}
