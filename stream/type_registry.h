// TypeRegistry: the process-wide numbering of local types. Ids 1 to 24 are fixed; the others
// are handed out from 64 on, as each type is first written, and never reused.
#ifndef STREAM_TYPE_REGISTRY_H_
#define STREAM_TYPE_REGISTRY_H_

#include <optional>
#include <string>

#include "stream/type_descriptor.h"
#include "stream/type_info.h"

namespace stream {

class TypeRegistry {
 public:
  // The one registry of the process, set up with ids 1 to 24 on first use.
  static TypeRegistry& Global();

  // The text form of the type that holds `id` in this process (for example "string", "int",
  // or a record with its fields), or nothing when no type holds it. Used by reader error texts.
  std::optional<std::string> TextOf(TypeId id) const;

  // Further operations (numbering a local type, its descriptor) belong to the writer.
};

}  // namespace stream

#endif  // STREAM_TYPE_REGISTRY_H_
