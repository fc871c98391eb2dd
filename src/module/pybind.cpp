// The host binding: argument conversion and error texts only. Every call keeps
// the interpreter lock for its whole duration, unless the dataset's
// configuration says otherwise (HostCall: the lock is given up around native
// waits, and each object or iterator is then used by one host thread at a time).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/aws_credential.h"
#include "config/config.h"
#include "config/file_credential.h"
#include "config/python_credential.h"
#include "dataset/dataset.h"
#include "iterator/iterator.h"
#include "iterator/kiv_uri.h"
#include "iterator/mp_iterator.h"
#include "iterator/prefetch_share.h"
#include "module/connector.h"
#include "module/host_guard.h"
#include "module/mmap_buffer.h"
#include "object/object_basic.h"
#include "object/object_write.h"
#include "zentho/common/logger.h"

namespace py = pybind11;

// Keys, labels and paths are bytes as stored: a tar member's name from an old
// archive need not be UTF-8. Python sees them decoded with surrogateescape,
// as its own file-name functions do, and a text it passes in is encoded the
// same way (bytes and bytearray as they are), so that every key round-trips.
struct HostText {
    std::string bytes;
    operator const std::string&() const { return bytes; }
};

namespace pybind11::detail {
template <>
struct type_caster<HostText> {
    PYBIND11_TYPE_CASTER(HostText, const_name("str"));

    bool load(handle src, bool) {
        PyObject* o = src.ptr();
        if (PyUnicode_Check(o)) {
            PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape");
            if (!b) {
                PyErr_Clear();  // a lone surrogate that no byte stands for: a TypeError as for any other type
                return false;
            }
            value.bytes.assign(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
            Py_DECREF(b);
            return true;
        }
        if (PyBytes_Check(o)) {
            value.bytes.assign(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
            return true;
        }
        if (PyByteArray_Check(o)) {
            value.bytes.assign(PyByteArray_AS_STRING(o), size_t(PyByteArray_GET_SIZE(o)));
            return true;
        }
        return false;
    }
    static handle cast(const HostText& text, return_value_policy, handle) {
        return PyUnicode_DecodeUTF8(text.bytes.data(), Py_ssize_t(text.bytes.size()), "surrogateescape");
    }
};
}  // namespace pybind11::detail

// Python knows objects and iterators by their interfaces only: no class derived
// from them is bound, so a cast needs no look-up of the most derived type (a
// failed one per object handed out, under the registry's lock).
template <>
struct pybind11::polymorphic_type_hook<IDataObject> {
    static const void* get(const IDataObject* src, const std::type_info*&) { return src; }
};
template <>
struct pybind11::polymorphic_type_hook<IDataObjectIterator> {
    static const void* get(const IDataObjectIterator* src, const std::type_info*&) { return src; }
};

using connector::failed;
using connector::HostCall;
using connector::object_error;

namespace {

// A plain description of one host-supplied object; the kind is not kept.
struct ObjectDesc {
    std::string key;
    int64_t size;
    std::string label;
    int64_t position;
};

// Error texts carry keys: decoded as keys are.
[[noreturn]] void raise_runtime(const std::string& text) {
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogateescape");
    if (msg) {
        PyErr_SetObject(PyExc_RuntimeError, msg);
        Py_DECREF(msg);
    }
    throw py::error_already_set();
}

DataSet& bound(DataSet& ds) {
    if (!ds.bound()) raise_runtime("DataSet is not bound to an object store; use new_kiv_dataset");
    return ds;
}

// A dataset operation: f touches no host object. The dataset guards what its
// operations share, so several host threads may be in them at once.
template <typename F>
auto dataset_wait(DataSet& ds, F&& f) {
    return HostCall::unlocked(ds.release_gil()).wait(std::forward<F>(f));
}

// Whether what a dataset or an iterator hands out gives the lock up in its calls.
bool releases_gil(py::handle parent) {
    if (py::isinstance<DataSet>(parent)) return parent.cast<DataSet&>().release_gil();
    if (py::isinstance<IDataObjectIterator>(parent))
        return connector::guard_of(&parent.cast<IDataObjectIterator&>()) != nullptr;
    return false;
}

// Objects and iterators read through their dataset's file systems: each one
// handed out keeps its dataset alive. guarded: whether the parent gives the
// lock up in its calls (releases_gil), when the caller knows it already.
template <typename T>
py::object owned_by(py::handle dataset, std::unique_ptr<T> value, std::optional<bool> guarded = {}) {
    const void* native = nullptr;
    if constexpr (std::is_base_of_v<IDataObject, T>)
        native = static_cast<const IDataObject*>(value.get());
    else
        native = static_cast<const IDataObjectIterator*>(value.get());
    py::object result = py::cast(std::move(value));
    py::detail::keep_alive_impl(result, dataset);
    if (native && (guarded ? *guarded : releases_gil(dataset))) connector::add_guard(result, native);
    return result;
}

std::vector<ObjectDesc> convert_uris(py::handle iterable) {
    std::vector<ObjectDesc> out;
    if (py::hasattr(iterable, "__len__")) out.reserve(py::len(iterable));
    for (py::handle h : iterable) {
        auto& obj = py::cast<IDataObject&>(h);
        out.push_back({obj.key, obj.size, obj.label, obj.position});
    }
    return out;
}

// The native side converts without touching Python: it gets a copy made now,
// whose URIs are each one the dataset's store takes (raised otherwise).
ListConverter uris_converter(py::handle iterable, DataSet& ds) {
    std::vector<ObjectDesc> descs = convert_uris(iterable);
    bool s3_store = ds.raw_fs()->dialect().kind() == ConfigUtils::EndpointDialect::s3;
    for (const ObjectDesc& o : descs) {
        KivUri uri;
        if (parse_kiv_uri(o.key, uri)) {
            std::string refusal = uri_refusal(uri, o.key, s3_store);
            if (!refusal.empty()) raise_runtime(refusal);
        }
    }
    return [d = std::move(descs)]() {
        std::vector<ListEntry> entries;
        entries.reserve(d.size());
        for (auto& o : d) entries.push_back(ListEntry{o.key, o.size, o.label, o.position});
        return entries;
    };
}

std::vector<uint64_t> convert_u64(py::handle iterable) {
    std::vector<uint64_t> out;
    for (py::handle h : iterable) out.push_back(py::cast<uint64_t>(h));
    return out;
}

// Attribute access under the object's guard; texts as HostText.
template <typename V>
auto guarded_get(V IDataObject::*field) {
    return [field](IDataObject& o) {
        HostCall call(&o);
        sync_mapped_error(o);
        if constexpr (std::is_same_v<V, std::string>)
            return HostText{o.*field};
        else
            return o.*field;
    };
}
template <typename V>
auto guarded_set(V IDataObject::*field) {
    using Host = std::conditional_t<std::is_same_v<V, std::string>, HostText, V>;
    return [field](IDataObject& o, Host value) {
        HostCall call(&o);
        if constexpr (std::is_same_v<V, std::string>)
            o.*field = std::move(value.bytes);
        else
            o.*field = std::move(value);
    };
}

// A buffer with its view released on scope exit.
struct BufferView {
    Py_buffer view{};
    BufferView(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view, flags) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
};

// A streamed object reads straight into the bytes object it returns, instead
// of filling a private buffer that is then copied. Null when this does not
// apply (nothing to read, or a failure the generic path reports).
PyObject* read_streamed_into_bytes(DataObjectBasicRO& obj, uint64_t count, HostCall& call) {
    if (obj.position < 0) return nullptr;
    // a failed open is reported here: another attempt would send its requests again
    if (call.wait([&] { return obj.init(); }) < 0) raise_runtime(object_error("read failed, errno=", obj, errno));
    if (obj.size < 0) return nullptr;
    uint64_t rest = obj.position < obj.size ? uint64_t(obj.size) - uint64_t(obj.position) : 0;
    uint64_t n = count < rest ? count : rest;
    if (n == 0 || n > uint64_t(PY_SSIZE_T_MAX)) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
    if (!bytes) {
        // this is the buffer the object would have failed to allocate
        PyErr_Clear();
        raise_runtime(object_error("read failed, errno=", obj, ENOMEM));
    }
    char* dst = PyBytes_AS_STRING(bytes);
    int64_t r = call.wait([&] { return obj.readinto(dst, n); });
    if (r < 0) {
        int e = errno;
        Py_DECREF(bytes);
        raise_runtime(object_error("read failed, errno=", obj, e));
    }
    if (uint64_t(r) < n && _PyBytes_Resize(&bytes, Py_ssize_t(r)) < 0) {
        PyErr_Clear();
        raise_runtime("Could not allocate bytes object!");
    }
    return bytes;
}

py::bytes read_object(IDataObject& obj, uint64_t count) {
    HostCall call(&obj);
    if (auto* streamed = dynamic_cast<DataObjectBasicRO*>(&obj)) {
        if (PyObject* bytes = read_streamed_into_bytes(*streamed, count, call)) {
            py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
            if (failed(obj)) raise_runtime(object_error("read failed, errno=", obj));
            return result;
        }
    }
    IBuffer* buf = call.wait([&] { return obj.read(count); });
    if (!buf) raise_runtime(object_error("read failed, errno=", obj, errno));
    PyObject* bytes = PyBytes_FromStringAndSize(buf->data ? static_cast<const char*>(buf->data) : "",
                                                buf->data ? Py_ssize_t(buf->size) : 0);
    release_buffer(buf);
    if (!bytes) {
        PyErr_Clear();
        raise_runtime("Could not allocate bytes object!");
    }
    py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
    if (failed(obj)) raise_runtime(object_error("read failed, errno=", obj));
    return result;
}

// One line (up to and including b"\n"), at most `limit` bytes when limit >= 0.
// Reads ahead in blocks and seeks back over what follows the line.
py::bytes readline_object(IDataObject& obj, int64_t limit) {
    static constexpr uint64_t BLOCK = 64 << 10;
    HostCall call(&obj);
    std::string line;
    uint64_t left = limit < 0 ? UINT64_MAX : uint64_t(limit);
    while (left > 0) {
        IBuffer* buf = call.wait([&] { return obj.read(left < BLOCK ? left : BLOCK); });
        if (!buf) raise_runtime(object_error("read failed, errno=", obj, errno));
        const char* p = static_cast<const char*>(buf->data);
        uint64_t n = p ? buf->size : 0;
        const void* nl = n ? memchr(p, '\n', n) : nullptr;
        uint64_t take = nl ? uint64_t(static_cast<const char*>(nl) - p) + 1 : n;
        line.append(p ? p : "", take);
        release_buffer(buf);
        if (failed(obj)) raise_runtime(object_error("read failed, errno=", obj));
        if (take < n) obj.seek(-int64_t(n - take), 1);
        if (nl || n == 0) break;
        left -= n;
    }
    return py::bytes(line);
}

// Byte buffers are read into and written from whole. A buffer must be
// contiguous: a strided view's start address does not describe its bytes.
int64_t readinto_object(IDataObject& obj, py::handle target) {
    HostCall call(&obj);
    // the view keeps the buffer from being resized or freed while the lock is given up
    BufferView b(target, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    int64_t r = call.wait([&] { return obj.readinto(b.view.buf, uint64_t(b.view.len)); });
    if (r < 0) raise_runtime(object_error("readinto failed, errno=", obj, errno));
    return r;
}

int64_t write_object(IDataObject& obj, py::handle source) {
    HostCall call(&obj);
    BufferView b(source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    int64_t r = call.wait([&] { return obj.write(b.view.buf, uint64_t(b.view.len)); });
    if (r < 0) raise_runtime(object_error("write failed, errno=", obj, errno));
    return r;
}

int close_object(IDataObject& obj) {
    HostCall call(&obj);
    int r = call.wait([&] { return obj.close(); });
    if (r != 0) raise_runtime(object_error("close failed, errno=", obj, errno));
    return 0;
}

std::unique_ptr<IDataObject> next_object(IDataObjectIterator& it) {
    HostCall call(&it);
    // any host thread may iterate, and the iterators read and wait as runtime
    // threads (the dataset made only its creator one)
    ensure_runtime_thread();
    std::unique_ptr<IDataObject> obj(call.wait([&] { return it.next(); }));
    if (!obj) throw py::stop_iteration("");
    if (obj->size >= 0 || it.include_errors || uint32_t(obj->size) == 0) return obj;
    raise_runtime(connector::next_error(*obj));
}

py::object next_for_host(py::handle self) {
    auto& it = self.cast<IDataObjectIterator&>();
    return owned_by(self, next_object(it), connector::guard_of(&it) != nullptr);
}

// A for loop calls the iterator's slot: filled directly, it spares each object
// the method look-up, a bound method and the argument conversion of __next__,
// which stays for explicit calls and behaves alike.
PyObject* iterator_next_slot(PyObject* self) {
    try {
        return next_for_host(self).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// A process whose shared listing's service outlived its iterator keeps it
// until the other workers were told the end. A DataLoader worker leaves
// through multiprocessing, which runs its finalizers (not those it inherited)
// but no exit handlers, so a process registers one with its first shared
// listing. Under the interpreter lock.
void finish_listings_before_exit() {
    static pid_t registered = 0;
    pid_t me = getpid();
    if (registered == me) return;
    py::module_::import("multiprocessing.util")
        .attr("Finalize")(py::none(), py::module_::import("kiv_connector").attr("_wait_for_listings"),
                          py::arg("exitpriority") = 0);
    registered = me;
}

// A dataset whose shared listing still serves other processes waits for that
// service when it goes; the waiting must not hold the interpreter lock, which
// other threads of this process (a queue's feeder, say) may need meanwhile.
struct DataSetDelete {
    void operator()(DataSet* ds) const {
        if (PyGILState_Check()) {
            py::gil_scoped_release unlocked;
            wait_for_lingering_listings(ds->fs());
        }
        delete ds;
    }
};
using DataSetHolder = std::unique_ptr<DataSet, DataSetDelete>;

DataSetHolder make_dataset(const std::string& endpoint, const std::string& cred_path,
                                      py::object cred_provider, const std::string& config_path,
                                      const std::string& uuid, int32_t id, int32_t total) {
    std::unique_ptr<CredentialProvider> provider;
    if (!cred_path.empty()) {
        provider = std::make_unique<FileCredentialProvider>(cred_path);
    } else if (cred_provider.is_none()) {
        provider = new_default_credential_provider(
            peek_endpoint_dialect(config_path.empty() ? DataSet::DEFAULT_CONFIG_PATH : config_path));
    } else {
        provider = std::make_unique<PythonCredentialProvider>(cred_provider);
    }
    if (!provider) raise_runtime("failed to initialize credential provider");
    std::string text;
    if (!provider->validate(text)) raise_runtime("failed to initialize credential provider: " + text);
    std::string error;
    DataSet* ds = new_kiv_dataset(endpoint, provider.get(), config_path, id, uuid, total, error);
    if (!ds) raise_runtime("new kiv dataset failed, " + error);
    // a run directory of the job's own, for the processes Python starts with a copy of os.environ
    if (const char* run = getenv(DataSet::RUN_DIR_ENV))
        py::module_::import("os").attr("environ")[DataSet::RUN_DIR_ENV] = run;
    provider.release();  // the dataset owns it now
    return DataSetHolder(ds);
}

std::unique_ptr<IDataObject> make_data_object(const HostText& key_text, uint64_t size, const HostText& label) {
    const std::string& key = key_text.bytes;
    if (!connector::valid_kiv_key(key))
        raise_runtime("invalid kiv key: " + key + ", should start with 'kiv://', 's3://' or '/'");
    // a size the signed field cannot hold would read as an error number
    if (size > uint64_t(INT64_MAX))
        raise_runtime("invalid size " + std::to_string(size) + " for key " + key + ": larger than 2^63-1");
    return std::make_unique<DataObjectBasicRO>(key, int64_t(size), label.bytes, nullptr);
}

// The workers of one iteration of a PyTorch DataLoader share its base seed
// (each worker's seed less its id): it tells two loaders of one parent apart.
// Empty outside such a worker. Under the interpreter lock.
std::string data_loader_scope() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("torch.utils.data")) return "";
    py::object info = modules["torch.utils.data"].attr("get_worker_info")();
    if (info.is_none()) return "";
    return py::str(py::make_tuple(info.attr("seed").attr("__sub__")(info.attr("id")), info.attr("num_workers")));
}

}  // namespace

PYBIND11_MODULE(kiv_connector, m) {
    // the processes this one starts (forked, spawned, or run) belong to its job
    py::module_::import("os").attr("environ").attr("setdefault")(preload::JOB_TOKEN_ENV, preload::job_token());
    py::class_<IDataObject>(m, "DataObject",
                            "One stored object as a binary file: read, readinto, readline, seek and "
                            "tell on read objects; write and close on writable ones. A negative size "
                            "is a failed object: err() is its error number, error_msg() its message.")
        // a call in another thread may turn the object into an error object
        .def_property("key", guarded_get(&IDataObject::key), guarded_set(&IDataObject::key),
                      "Object path: /bucket/key, or a tar member's name.")
        .def_property("size", guarded_get(&IDataObject::size), guarded_set(&IDataObject::size),
                      "Size in bytes; negative for a failed object (minus its error number).")
        .def_property("label", guarded_get(&IDataObject::label), guarded_set(&IDataObject::label),
                      "Caller's tag; for a failed object, its error message.")
        .def_property_readonly(
            "closed",
            [](IDataObject& o) {
                HostCall call(&o);
                return o.host_closed;
            },
            "True once close() was called (a read object can still be read again).")
        .def("__enter__", [](py::object self) { return self; }, "Returns the object itself.")
        .def("__exit__",
             [](IDataObject& o, py::object exc_type, py::object, py::object) {
                 HostCall call(&o);
                 // a block that raised leaves its checkpoint unfinished: it is
                 // not published, and the exception goes on
                 auto* writer = dynamic_cast<DataObjectWrite*>(&o);
                 if (writer && !exc_type.is_none()) {
                     call.wait([&] { return writer->abort(); });
                     o.host_closed = true;
                     return false;
                 }
                 int r = call.wait([&] { return o.close(); });
                 o.host_closed = true;
                 if (r != 0) {
                     std::string text = "close failed, ret: " + std::to_string(r);
                     if (!o.label.empty()) text += ", msg=" + o.label;
                     raise_runtime(text);
                 }
                 return false;
             },
             "Closes the object; a failed close raises RuntimeError. A writer left by an exception "
             "gives its upload up instead (the previous object stays).")
        .def(
            "close",
            [](IDataObject& o) {
                int r = close_object(o);
                o.host_closed = true;
                return r;
            },
            "Closes the object (a writable object completes its upload); returns 0 or raises "
            "RuntimeError.")
        .def(
            "seek",
            [](IDataObject& o, int64_t offset, int whence) {
                // a writer cannot go back: file users (zipfile) learn it from the exception
                if (dynamic_cast<IDataObjectWO*>(&o)) {
                    PyErr_SetString(py::module_::import("io").attr("UnsupportedOperation").ptr(),
                                    "seek on an object opened for writing");
                    throw py::error_already_set();
                }
                HostCall call(&o);
                return call.wait([&] { return o.seek(offset, whence); });
            },
            py::arg("offset"), py::arg("whence") = 0,
            "Moves the read position (whence 0: from the start, 1: from here, 2: from the end) "
            "and returns it; -1 for a bad whence. A read object of unknown size learns it here "
            "when whence is 2. An object opened for writing raises io.UnsupportedOperation.")
        .def(
            "tell",
            [](IDataObject& o) {
                HostCall call(&o);
                return o.tell();
            },
            "The read position; on a writable object, the bytes written so far.")
        .def("read", &read_object, py::arg("count") = UINT64_MAX,
             "Reads up to count bytes from the position (all the rest when count is omitted, None "
             "or negative) and returns them as bytes.")
        // a file's read(-1) and read(None): to the end
        .def(
            "read", [](IDataObject& o, int64_t count) { return read_object(o, count < 0 ? UINT64_MAX : uint64_t(count)); },
            py::arg("count"))
        .def(
            "read", [](IDataObject& o, py::none) { return read_object(o, UINT64_MAX); }, py::arg("count"))
        .def("readline", &readline_object, py::arg("size") = -1,
             "Reads one line, up to and including b'\\n' (at most size bytes when size >= 0).")
        .def("readinto", &readinto_object, py::arg("buffer"), py::pos_only(),
             "Reads into a writable contiguous buffer; returns the number of bytes placed.")
        .def("write", &write_object, py::arg("buffer"), py::pos_only(),
             "Writes a contiguous buffer; returns the number of bytes accepted.")
        .def(
            "flush",
            [](IDataObject& o) {
                HostCall call(&o);
                return call.wait([&] { return o.flush(); });
            },
            "Native result: 0 for a writable object, -1 for a read one.")
        .def(
            "readable", [](IDataObject& o) { return dynamic_cast<IDataObjectWO*>(&o) == nullptr; },
            "True for objects opened for reading.")
        .def(
            "seekable", [](IDataObject& o) { return dynamic_cast<IDataObjectWO*>(&o) == nullptr; },
            "True for objects opened for reading.")
        .def(
            "writable", [](IDataObject& o) { return dynamic_cast<IDataObjectWO*>(&o) != nullptr; },
            "True for objects opened for writing.")
        .def(
            "err",
            [](IDataObject& o) {
                HostCall call(&o);
                sync_mapped_error(o);
                return o.size < 0 ? -o.size : int64_t(0);
            },
            "The error number of a failed object, else 0.")
        .def(
            "error_msg",
            [](IDataObject& o) {
                HostCall call(&o);
                sync_mapped_error(o);
                return HostText{o.size < 0 ? o.label : std::string()};
            },
            "The error message of a failed object, else the empty string.")
        .def(
            "copy",
            [](py::object self) {
                IDataObject& o = self.cast<IDataObject&>();
                HostCall call(&o);
                o.copy();
                return self;
            },
            "Gives a pooled buffer back by taking a private copy of the bytes; returns the object.");

    enable_mapped_buffer(m.attr("DataObject"));

    py::class_<IDataObjectIterator> iterator_class(m, "IDataObjectIterator",
                                                   "An iterator over DataObject values (a listing, a list of "
                                                   "objects or the members of tar archives).");
    iterator_class.def("__iter__", [](py::object self) { return self; }, "Returns the iterator itself.")
        .def(
            "__next__", [](py::object self) { return next_for_host(self); },
            "The next DataObject; a failed item raises RuntimeError unless errors are included.")
        .def(
            "__len__", [](IDataObjectIterator& it) { return it.length; },
            "The iterator's item count (0 for a listing, whose length is not known ahead).")
        // len() is 0 for a listing of unknown length; an iterator is still something
        .def("__bool__", [](IDataObjectIterator&) { return true; }, "Always True.");
    reinterpret_cast<PyTypeObject*>(iterator_class.ptr())->tp_iternext = &iterator_next_slot;

    py::class_<DataSet, DataSetHolder>(m, "DataSet",
                        "One object store endpoint with its credentials and configuration; made "
                        "by new_kiv_dataset. Lists, reads and writes objects. With \"releaseGil\" "
                        "true in the configuration's \"datasetConfig\", its calls and those of the "
                        "objects and iterators it makes give the interpreter lock up while they wait "
                        "on the store.")
        .def(py::init<>(), "An unbound dataset, not meant for use: call new_kiv_dataset.")
        .def_property_readonly(
            "endpoint_dialect",
            [](DataSet& ds) -> std::string { return bound(ds).raw_fs()->dialect().name(); },
            "The protocol the endpoint is spoken to in: 'kiv' or 's3' (the configuration's endpointDialect).")
        .def("list",
             [](py::object self, const HostText& bucket, const HostText& prefix, bool keep_empty) {
                 DataSet& ds = bound(self.cast<DataSet&>());
                 return owned_by(self, std::unique_ptr<IDataObjectIterator>(
                                           dataset_wait(ds, [&] { return ds.list(bucket, prefix, keep_empty); })));
             },
             py::arg("bucket"), py::arg("prefix"), py::pos_only(), py::kw_only(), py::arg("keep_empty") = false,
             "An iterator over every object under prefix in bucket, listed page by page. Zero-size objects "
             "are skipped unless keep_empty is true; keys ending in '/' never appear.")
        .def("list_with_preload",
             [](py::object self, const HostText& bucket, const HostText& prefix) {
                 DataSet& ds = bound(self.cast<DataSet&>());
                 finish_listings_before_exit();
                 std::string loader = data_loader_scope();
                 // None when the shared listing cannot be set up (the log says why)
                 return owned_by(self, std::unique_ptr<IDataObjectIterator>(dataset_wait(
                                           ds, [&] { return ds.list_with_preload(bucket, prefix, loader); })));
             },
             py::arg("bucket"), py::arg("prefix"), py::pos_only(),
             "Like list, with the listing shared by all worker processes of the job; None when "
             "that cannot be set up. The process with id 0 serves it, and every process, id 0 "
             "included, gets its share. The processes of a job have the same uuid (with an empty "
             "uuid: the same parent process, as one DataLoader's workers) and total, and open their "
             "shared listings in the same order. They are of one start of the job: started from "
             "one process (forked, spawned or run from it), or siblings started by one launcher; "
             "processes started apart join one job when each has the same KIV_JOB_TOKEN in its "
             "environment.")
        .def("list_from_uris",
             [](py::object self, py::object uris, bool prefetch, bool include_errors, int32_t concurrency) {
                 DataSet& ds = bound(self.cast<DataSet&>());
                 // converted here, under the lock: a cast error is raised before anything starts
                 ListConverter convert = uris_converter(uris, ds);
                 return owned_by(self, std::unique_ptr<IDataObjectIterator>(dataset_wait(ds, [&] {
                                     return ds.list_from_uris(std::move(convert), prefetch, include_errors,
                                                              concurrency);
                                 })));
             },
             py::arg("uris"), py::arg("prefetch"), py::arg("include_errors"), py::pos_only(), py::kw_only(),
             py::arg("concurrency") = 0,
             "An iterator over the given DataObject descriptions (uris, prefetch, include_errors). "
             "With prefetch, concurrency objects load at a time (0: the configuration's "
             "prefetchConcurrency; at most 256).")
        .def("list_from_uris_with_preload",
             [](py::object self, py::object uris) {
                 DataSet& ds = bound(self.cast<DataSet&>());
                 finish_listings_before_exit();
                 std::string loader = data_loader_scope();
                 ListConverter convert = uris_converter(uris, ds);
                 return owned_by(self, std::unique_ptr<IDataObjectIterator>(dataset_wait(ds, [&] {
                                     return ds.list_from_uris_with_preload(std::move(convert), loader);
                                 })));
             },
             py::arg("uris"), py::pos_only(),
             "Like list_from_uris, shared by all worker processes of the job; None when that "
             "cannot be set up. Every process passes the same objects, in any order (they name "
             "the listing); those of process 0 are served.")
        .def(
            "list_from_tar",
            [](py::object self, const HostText& bucket, const HostText& tar_key,
               const HostText& index_key, py::object chunk_iter, py::object size_iter, bool prefetch,
               bool include_errors, bool check_stored, bool shuffle) {
                DataSet& ds = bound(self.cast<DataSet&>());
                std::vector<uint64_t> chunks = convert_u64(chunk_iter);
                std::vector<uint64_t> sizes = convert_u64(size_iter);
                std::string error;
                TarListOptions options{
                    .prefetch = prefetch,
                    .include_errors = include_errors,
                    .check_stored = check_stored,
                    .shuffle = shuffle};
                IDataObjectIterator* it = dataset_wait(ds, [&] {
                    return ds.list_from_tar(bucket, tar_key, index_key, std::move(chunks), std::move(sizes), options,
                                            error);
                });
                if (!it) raise_runtime("list_from_tar failed, " + error);
                return owned_by(self, std::unique_ptr<IDataObjectIterator>(it));
            },
            py::arg("bucket"), py::arg("tar_key"), py::arg("index_key"), py::arg("chunk_iter"),
            py::arg("size_iter"), py::arg("prefetch") = false, py::arg("include_errors") = false, py::kw_only(),
            py::arg("check_stored") = true, py::arg("shuffle") = true,
            "An iterator over the members of a stored tar archive, found through its index file. "
            "An archive this dataset holds open is first checked to be the stored one (a request; "
            "a prefetched range of 32 members or more streams with one request, which checks it too); "
            "with check_stored false it is read as it is, and reads of one replaced since fail. "
            "Several ranges come out in a random order; with shuffle false, as they load.")
        .def(
            "close_tar_archive",
            [](DataSet& ds, const HostText& bucket, const HostText& tar_key, const HostText& index_key) {
                bound(ds);
                return dataset_wait(ds, [&] { return ds.close_tar_archive(bucket, tar_key, index_key); });
            },
            py::arg("bucket"), py::arg("tar_key"), py::arg("index_key"),
            "Forgets the tar archive this dataset keeps open for these keys, and the memory of its "
            "index; iterators still reading it keep it. The next use opens it again. Whether one "
            "was open.")
        .def(
            "open_ro",
            [](py::object self, const HostText& bucket, const HostText& key, uint64_t size,
               int32_t type, const HostText& label) {
                DataSet& ds = bound(self.cast<DataSet&>());
                std::unique_ptr<IDataObject> obj(
                    dataset_wait(ds, [&] { return ds.open_ro(bucket, key, size, type, label); }));
                if (failed(*obj)) raise_runtime(object_error("open_ro failed, errno=", *obj));
                return owned_by(self, std::move(obj));
            },
            py::arg("bucket"), py::arg("key"), py::arg("size") = 0, py::arg("type") = 0,
            py::arg("label") = "",
            "Opens an object for reading: type 0 streams it with ranged reads, 1 maps it, 2 loads "
            "it into memory, 3 reads a tar member; size 0 means unknown. Failures raise RuntimeError.")
        .def(
            "open_wo",
            [](py::object self, const HostText& bucket, const HostText& key) {
                DataSet& ds = bound(self.cast<DataSet&>());
                std::unique_ptr<IDataObject> obj(dataset_wait(ds, [&] { return ds.open_wo(bucket, key); }));
                if (failed(*obj)) raise_runtime(object_error("open_wo failed, errno=", *obj));
                return owned_by(self, std::move(obj));
            },
            py::arg("bucket"), py::arg("key"),
            "Opens an object for writing; its bytes are uploaded in the background and the object "
            "appears when it is closed: only close() (or a with block left without an exception) "
            "publishes it. A writer dropped, collected or alive at interpreter exit unclosed gives "
            "its upload up, keeps the previous object and logs a WARN naming the key.")
        .def(
            "delete",
            [](DataSet& ds, const std::string& bucket, const std::string& key) {
                bound(ds);
                std::string error;
                if (dataset_wait(ds, [&] { return ds.delete_object(bucket, key, error); }) != 0)
                    raise_runtime("delete failed, " + error);
            },
            py::arg("bucket"), py::arg("key"),
            "Deletes one object. Deleting a key that is not there succeeds as the store answers "
            "it (stores take it as done); a missing bucket raises RuntimeError, as every failure "
            "does, naming bucket and key.")
        .def(
            "stat",
            [](DataSet& ds, const HostText& bucket, const HostText& key) {
                bound(ds);
                struct stat st {};
                std::string error;
                if (dataset_wait(ds, [&] { return ds.stat_object(bucket, key, st, error); }) != 0)
                    raise_runtime("stat failed, " + error);
                return py::make_tuple(int64_t(st.st_size), int64_t(st.st_mtime));
            },
            py::arg("bucket"), py::arg("key"),
            "(size, mtime) of one stored object, mtime in seconds since the epoch as the store "
            "gave it (0 when it gave none): one request. A key that is no object raises "
            "RuntimeError with errno 2, as every failure does, naming bucket and key.")
        .def(
            "delete_many",
            [](DataSet& ds, const std::string& bucket, std::vector<std::string> keys) {
                bound(ds);
                std::string error;
                if (dataset_wait(ds, [&] { return ds.delete_objects(bucket, keys, error); }) != 0)
                    raise_runtime("delete_many failed, " + error);
            },
            py::arg("bucket"), py::arg("keys"),
            "Deletes every key (1000 per request). Keys not there are no failure. The first key "
            "the store did not delete raises RuntimeError naming it; the requests before it "
            "were carried out, the rest not sent.")
        .def(
            "gen_tar_archive",
            [](DataSet& ds, const HostText& tar_path, const HostText& index_path,
               const HostText& source_path, bool index_only) -> int {
                bound(ds);
                std::string why;
                int e = 0;
                if (dataset_wait(ds, [&] {
                        int r = ds.gen_tar_archive(tar_path, index_path, source_path, index_only, &why);
                        e = errno;
                        return r;
                    }) != 0) {
                    char buf[128];
                    raise_runtime("generate tar archive failed: " + (why.empty() ? std::string(strerror_r(e, buf, sizeof(buf))) : why));
                }
                return 0;
            },
            py::arg("tar_path"), py::arg("index_path"), py::arg("source_path"),
            py::arg("index_only") = false,
            "Builds a tar archive and its index file from a directory (or only the index).");

    m.def(
        "config_keys",
        [] {
            py::dict groups;
            for (const ConfigUtils::KnownKey& k : ConfigUtils::known_keys()) {
                py::str group(k.group);
                if (!groups.contains(group)) groups[group] = py::dict();
                groups[group][py::str(k.name)] = py::tuple(py::cast(k.choices));
            }
            return groups;
        },
        "The configuration keys the connector reads: {group: {key: allowed values}}, the top "
        "level as group '', an empty tuple where any value of the key's type is taken.");

    m.def(
        "_wait_for_listings",
        [] {
            py::gil_scoped_release unlocked;
            wait_for_lingering_listings();
        },
        "Returns once the shared-listing services this process still runs for other workers "
        "have told every worker the end (each within its own time limit).");

    m.def(
        "_private_dir",
        [](const std::string& dir) {
            std::string why;
            return prepare_private_dir(dir, &why) == 0 ? std::string() : why;
        },
        py::arg("dir"),
        "Creates the directory (0700, with its parents) when missing and checks that it is this "
        "user's own, closed to other users: '' when it is, else why not.");

    m.def("new_kiv_dataset", &make_dataset, py::arg("endpoint"), py::arg("cred_path") = "",
          py::arg("cred_provider") = py::none(), py::arg("config_path") = "", py::arg("uuid") = "",
          py::arg("id") = 0, py::arg("total") = 1,
          "A DataSet for an object store endpoint, with credentials from cred_path or from "
          "cred_provider.get_credentials(), configured by the JSON file at config_path; id and "
          "total identify this worker process within the job.");
    m.def("new_data_object", &make_data_object, py::arg("key"), py::arg("size") = 0,
          py::arg("label") = "",
          "A DataObject describing one stored object (key 'kiv://bucket/key', 's3://bucket/key' or '/bucket/key') "
          "for DataSet.list_from_uris; it cannot be read itself.");
}
