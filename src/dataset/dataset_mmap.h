#pragma once
// open_ro type 1: a mapped object tuned by the checkpoint group of the
// dataset's configuration.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "object/dataobject.h"
#include "zentho/fs/filesystem.h"

// Reads prefetchIoSizeMB, prefetchConcurrency and prefetchWorker from
// "/checkpointConfig" (each clamped with its warning) and makes the object;
// no I/O. fs is the object store file system itself (the object's threads use
// it directly) and must outlive the object.
IDataObject* new_mmap_dataobject(const ConfigUtils::Config& config, const std::string& path,
                                 uint64_t size, const std::string& label, zentho::fs::IFileSystem* fs);
