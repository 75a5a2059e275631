#include "chat/stream/record_element.h"

#include <vector>

#include "chat/stream/encode_plan.h"
#include "chat/stream/encoder.h"
#include "chat/stream/readers.h"
#include "chat/stream/type_registry.h"
#include "chat/stream/value_writer.h"

namespace stream {
namespace {

// A context that holds nothing but the current message: a built reader of a record without open
// values needs nothing else to run.
class MessageOnly final : public ReadContext {
 public:
  asio::awaitable<base::Status> OpenValueTypeId(TypeId*) override { co_return ReaderOutOfOrder(); }
};

// Keeps the messages an encoder writes.
class Messages final : public Destination {
 public:
  base::Status Write(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return base::Status();
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

// The reader of the type's own elements, built as a decoder builds it for a peer that describes
// the type exactly as this process writes it: from the descriptors that an encoder writes for
// it, received into a context of its own.
struct RecordElementForm::Reader {
  MessageOnly context;  // owns the reader's tables
  const ValueReader* reader = nullptr;
  base::Status status;  // of the build; the reader is null unless it is ok
};

RecordElementForm::RecordElementForm(const TypeInfo& type) : type_(type), plan_(PlanFor(type)) {}

RecordElementForm::~RecordElementForm() = default;

base::Status RecordElementForm::Append(const void* record, ByteBuffer* out) const {
  const size_t before = out->size();
  base::Status error;
  if (!ValueWriter(out, &error).Record(plan_, record)) {
    out->Resize(before);
    return error;
  }
  return base::Status();
}

const RecordElementForm::Reader& RecordElementForm::reader() const {
  std::call_once(reader_once_, [this] {
    auto r = std::make_unique<Reader>();
    // A registry of its own: numbering the type here must not change the ids that this
    // process's streams carry.
    TypeRegistry registry;
    Messages written;
    StreamEncoder encoder(&written, &registry);
    ValuePtr sample = MakeValue(type_);
    r->status = encoder.WriteValue(sample.get(), type_);
    // The descriptor messages, then the value's: each a length and a payload that begins with
    // the type id, negated for a descriptor.
    std::span<const uint8_t> rest = written.bytes();
    while (r->status.ok()) {
      const ParsedUnsigned length = ParseUnsigned(rest);
      if (length.result != ParsedUnsigned::kOk || rest.size() - length.length < length.value) {
        r->status = ReaderOutOfOrder();
        break;
      }
      MessageCursor& m = r->context.message();
      m.Reset(rest.subspan(length.length, length.value));
      rest = rest.subspan(length.length + length.value);
      int64_t id = 0;
      r->status = m.ReadSigned(&id);
      if (!r->status.ok()) break;
      if (id < 0) {
        r->status = r->context.ReceiveDescriptor(static_cast<TypeId>(-id));
        continue;
      }
      r->status = r->context.GetValueReader(type_, static_cast<TypeId>(id), &r->reader);
      if (r->status.ok() && r->reader->can_suspend) r->status = ReaderOutOfOrder();
      break;
    }
    if (!r->status.ok()) r->reader = nullptr;
    reader_ = std::move(r);
  });
  return *reader_;
}

base::Status RecordElementForm::Read(std::span<const uint8_t> element, void* record) const {
  const Reader& r = reader();
  if (r.reader == nullptr) return r.status;
  MessageOnly context;
  context.message().Reset(element);
  return ReadRecordValue(context, *r.reader, record);
}

}  // namespace stream
