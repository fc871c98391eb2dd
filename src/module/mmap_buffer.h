#pragma once
// The buffer protocol of DataObject: a mapped object (open_ro type 1) exports
// its mapping without a copy; every other kind refuses with BufferError.

#include <pybind11/pybind11.h>

#include "object/dataobject.h"

// Installs the buffer slots on the DataObject class (a pybind11 heap type).
void enable_mapped_buffer(pybind11::handle data_object_class);

// A mapped object's fills run on other threads: this takes a failure they
// recorded into the object (size and label) before the host looks at it.
// Nothing for other kinds.
void sync_mapped_error(IDataObject& obj);
