/*
 * Turns the checkpoint group of the dataset's configuration into the prefetch I/O size,
 * concurrency and worker count of a mapped read-only object.
 */
#include "dataset/dataset_mmap.h"

#include "config/config_util.h"
#include "object/object_mmap.h"

IDataObject* new_mmap_dataobject(const ConfigUtils::Config& config, const std::string& path,
                                 uint64_t size, const std::string& label, zentho::fs::IFileSystem* fs) {
    // All three settings come from "/checkpointConfig", so mapped objects are tuned apart from the
    // listings' "/datasetConfig" prefetch.
    ConfigUtils::Config cp = ConfigUtils::sub_config(config, "/checkpointConfig");
    uint64_t unit = ConfigUtils::read_mib(cp, ConfigUtils::CP_PREFETCH_IO_SIZE_MB);
    int32_t concurrency = ConfigUtils::read_int(cp, ConfigUtils::CP_PREFETCH_CONCURRENCY);
    int32_t workers = ConfigUtils::read_int(cp, ConfigUtils::CP_PREFETCH_WORKER);
    return new DataObjectMmapRO(path, int64_t(size), label, fs, unit, concurrency, workers);
}
