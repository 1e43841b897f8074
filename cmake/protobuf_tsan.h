// Put in front of every translation unit that uses protobuf in a ThreadSanitizer build.
//
// protobuf's MapFieldBase gains two members (seq1_, seq2_) when __SANITIZE_THREAD__ is defined.
// The system's libprotobuf is built without ThreadSanitizer, so its own code (reflection, text
// format, map syncing) uses the layout without them, while our instrumented code would use the
// larger one: the library then reads a map field's repeated field and mutex at the wrong offsets.
// Protobuf's headers are therefore read here once as the library was built; everything else
// (libstdc++'s own switch included, settled by <cstddef>) still sees ThreadSanitizer.
#pragma once

#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
