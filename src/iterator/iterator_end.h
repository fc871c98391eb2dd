#pragma once
// What every iterator queues behind its last object. Recognised by its type,
// never by an empty key: an archive member may be named "" and hold no bytes.

#include "object/dataobject.h"

class IteratorEndMarker final : public IDataObjectRO {
public:
    IteratorEndMarker() : IDataObjectRO("", 0, "") {}
};

inline bool is_end_marker(const IDataObject* obj) { return dynamic_cast<const IteratorEndMarker*>(obj) != nullptr; }
