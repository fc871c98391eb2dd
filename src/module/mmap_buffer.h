#pragma once
// The buffer protocol of DataObject: a mapped object (open_ro type 1) exports
// its mapping without a copy; every other kind refuses with BufferError.

#include <pybind11/pybind11.h>

// Installs the buffer slots on the DataObject class (a pybind11 heap type).
void enable_mapped_buffer(pybind11::handle data_object_class);
