#pragma once
// The Apache Arrow C data and C stream interfaces: a stable C ABI, declared here
// because no Arrow library is linked. Field order and types must not change.
// The include guards are the ones the ABI prescribes, so a translation unit that
// also sees another declaration of these structs compiles once.
#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  // Null once released.
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  // Null once released.
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Each callback returns 0 or an errno-style code.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // A released `out` (release == null) marks the end of the stream.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  // Text of the last failure, valid until the next call on the stream; may be null.
  const char* (*get_last_error)(struct ArrowArrayStream*);
  // Null once released.
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
