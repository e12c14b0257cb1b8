/*
 * Turns a vector of SwapEvent records into one Arrow record batch and hands batches to C consumers
 * through the Arrow C data interface. The kColumns table pairs each output column with a SwapEvent
 * member, and templates over that member supply the column's type, nullability and four steps:
 * measure, allocate, fill and finish. create_batch_from_swap_events runs them in that order. A
 * measuring pass counts nulls and text bytes, storage is allocated once from those counts, a
 * filling pass writes the values, and finish yields each ArrowColumn. export_schema, export_array
 * and export_batch_stream then wrap the result in ArrowSchema, ArrowArray and ArrowArrayStream
 * structs, whose release callbacks free whatever their private_data owns.
 */
#include "columns/arrow_batch.hpp"

#include "columns/column_builders.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <variant>

namespace quorvane {

// The aligned operator delete must be given the same alignment as the aligned new that produced
// the block, so every column buffer has to be allocated with columns::kAlignment.
void detail::AlignedFree::operator()(std::byte* p) const noexcept {
  ::operator delete(p, std::align_val_t{columns::kAlignment});
}

namespace {


// Maps a C++ value type to its Arrow column type; a record field whose value type has no
// specialisation fails to compile.
template <typename T>
struct ValueTraits;
template <>
struct ValueTraits<std::uint64_t> {
  static constexpr ArrowColumnType type = ArrowColumnType::UInt64;
};
template <>
struct ValueTraits<std::int64_t> {
  static constexpr ArrowColumnType type = ArrowColumnType::Int64;
};
template <>
struct ValueTraits<std::uint8_t> {
  static constexpr ArrowColumnType type = ArrowColumnType::UInt8;
};
template <>
struct ValueTraits<double> {
  static constexpr ArrowColumnType type = ArrowColumnType::Float64;
};
template <>
struct ValueTraits<std::string> {
  static constexpr ArrowColumnType type = ArrowColumnType::Utf8;
};

// A column's type and nullability follow from the record field it reads: an
// optional field is a nullable column, so the two cannot drift apart.
template <typename M>
struct FieldTraits {
  using Value = M;
  static constexpr bool optional = false;
};
template <typename V>
struct FieldTraits<std::optional<V>> {
  using Value = V;
  static constexpr bool optional = true;
};

// The pointed-to member's type with the const and reference from reading through a const record
// removed, so that FieldTraits can match its std::optional specialisation.
template <auto Member>
using MemberType = std::remove_cvref_t<decltype(std::declval<const SwapEvent&>().*Member)>;

template <auto Member>
bool present(const SwapEvent& record) {
  // Non-optional fields are always present, so their columns never count a null.
  if constexpr (FieldTraits<MemberType<Member>>::optional) {
    return (record.*Member).has_value();
  } else {
    return true;
  }
}

// The field's value; only called when present.
template <auto Member>
const auto& value_of(const SwapEvent& record) {
  if constexpr (FieldTraits<MemberType<Member>>::optional) {
    return *(record.*Member);
  } else {
    return record.*Member;
  }
}

// Rows are converted in blocks that stay in cache while all 28 columns read them:
// walking one column at a time through a large batch of ~900-byte records would
// pull every record from memory once per column.
constexpr std::size_t kBlockRows = 256;

// One column under construction: sizes from the measuring pass, then the
// builder that writes it.
struct ColumnBuilder {
  std::size_t nulls = 0;
  std::size_t text_bytes = 0;
  std::optional<columns::TextColumn> text;
  std::variant<std::monostate, columns::NumberColumn<std::uint64_t>, columns::NumberColumn<std::int64_t>,
               columns::NumberColumn<std::uint8_t>, columns::NumberColumn<double>>
      number;
};

template <auto Member>
using ValueOf = typename FieldTraits<MemberType<Member>>::Value;

template <auto Member>
constexpr bool is_text = std::is_same_v<ValueOf<Member>, std::string>;

template <auto Member>
void measure(const SwapEvent* records, std::size_t begin, std::size_t end, ColumnBuilder& column) {
  for (std::size_t i = begin; i < end; ++i) {
    if (!present<Member>(records[i])) {
      ++column.nulls;
    } else if constexpr (is_text<Member>) {
      column.text_bytes += value_of<Member>(records[i]).size();
    }
  }
}

template <auto Member>
void allocate(std::size_t rows, ColumnBuilder& column) {
  if constexpr (is_text<Member>) {
    // Sizes the text storage from the totals that measure gathered, so measuring must have
    // finished over all rows first.
    column.text.emplace().allocate_for(rows, column.text_bytes, column.nulls);
  } else {
    using Value = ValueOf<Member>;
    // Selects the variant alternative that matches the field's value type; fill and finish later
    // std::get that same alternative, which throws bad_variant_access if allocate never ran.
    column.number.template emplace<columns::NumberColumn<Value>>(ValueTraits<Value>::type, rows);
  }
}

template <auto Member>
void fill(const SwapEvent* records, std::size_t begin, std::size_t end, ColumnBuilder& column) {
  if constexpr (is_text<Member>) {
    // Text values are appended rather than set by index, so blocks must be filled in ascending row
    // order.
    for (std::size_t i = begin; i < end; ++i) {
      column.text->add(present<Member>(records[i]) ? std::optional<std::string_view>(value_of<Member>(records[i]))
                                                   : std::nullopt);
    }
  } else {
    using Value = ValueOf<Member>;
    auto& values = std::get<columns::NumberColumn<Value>>(column.number);
    for (std::size_t i = begin; i < end; ++i) {
      values.set(i, present<Member>(records[i]) ? std::optional<Value>(value_of<Member>(records[i])) : std::nullopt);
    }
  }
}

template <auto Member>
ArrowColumn finish(std::size_t rows, ColumnBuilder& column) {
  if constexpr (is_text<Member>) {
    // Text columns finish with the measured null count; number columns finish with the row count
    // instead.
    return column.text->finish(column.nulls);
  } else {
    return std::get<columns::NumberColumn<ValueOf<Member>>>(column.number).finish(rows);
  }
}

// One type-erased entry per column: the field description plus the four steps instantiated for a
// single member, so the batch builder can loop over columns uniformly.
struct ColumnDef {
  ArrowField field;
  void (*measure)(const SwapEvent*, std::size_t, std::size_t, ColumnBuilder&);
  void (*allocate)(std::size_t, ColumnBuilder&);
  void (*fill)(const SwapEvent*, std::size_t, std::size_t, ColumnBuilder&);
  ArrowColumn (*finish)(std::size_t, ColumnBuilder&);
};

// The field's Arrow type and nullable flag come from the member's own type, the same type fill
// reads.
template <auto Member>
constexpr ColumnDef column(const char* name) {
  using Traits = FieldTraits<MemberType<Member>>;
  return {{name, ValueTraits<typename Traits::Value>::type, Traits::optional},
          &measure<Member>, &allocate<Member>, &fill<Member>, &finish<Member>};
}

// The external column layout: names and order are what consumers read.
constexpr std::array<ColumnDef, kSwapEventColumnCount> kColumns = {
    column<&SwapEvent::block_number>("block_number"),
    column<&SwapEvent::block_timestamp>("block_timestamp"),
    column<&SwapEvent::tx_hash>("tx_hash"),
    column<&SwapEvent::log_index>("log_index"),
    column<&SwapEvent::dex_protocol>("dex_protocol"),
    column<&SwapEvent::pool_address>("pool_address"),
    column<&SwapEvent::taker>("taker"),
    column<&SwapEvent::recipient>("recipient"),
    column<&SwapEvent::token0_address>("token0_address"),
    column<&SwapEvent::token1_address>("token1_address"),
    column<&SwapEvent::token0_symbol>("token0_symbol"),
    column<&SwapEvent::token1_symbol>("token1_symbol"),
    column<&SwapEvent::token0_decimals>("token0_decimals"),
    column<&SwapEvent::token1_decimals>("token1_decimals"),
    column<&SwapEvent::token_bought_address>("token_bought_address"),
    column<&SwapEvent::token_sold_address>("token_sold_address"),
    column<&SwapEvent::token_bought_symbol>("token_bought_symbol"),
    column<&SwapEvent::token_sold_symbol>("token_sold_symbol"),
    column<&SwapEvent::token_bought_amount_raw>("token_bought_amount_raw"),
    column<&SwapEvent::token_sold_amount_raw>("token_sold_amount_raw"),
    column<&SwapEvent::token_bought_amount>("token_bought_amount"),
    column<&SwapEvent::token_sold_amount>("token_sold_amount"),
    column<&SwapEvent::tx_from>("tx_from"),
    column<&SwapEvent::tx_to>("tx_to"),
    column<&SwapEvent::gas_used>("gas_used"),
    column<&SwapEvent::price_weth_per_token>("price_weth_per_token"),
    column<&SwapEvent::value_usd>("value_usd"),
    column<&SwapEvent::value_usd_method>("value_usd_method"),
};

// ---- C data interface export ------------------------------------------------
//
// Every exported struct owns what it points to through private_data, and the
// children are independent: a consumer may move a child out and release it after
// (or before) the parent, so each child array owns its own column.

void release_static_schema(ArrowSchema* schema) { schema->release = nullptr; }

struct SchemaPrivate {
  explicit SchemaPrivate(std::size_t fields) : children(fields), child_pointers(fields) {}
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

// Releases each child that is still held (a consumer that moved one out leaves its release null),
// then frees the child storage and marks the parent released.
void release_struct_schema(ArrowSchema* schema) {
  auto* owned = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : owned->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete owned;
  schema->release = nullptr;
}

// A child array owns exactly one ArrowColumn through private_data, so deleting it frees that
// column's memory without touching the parent or its other children.
void release_column_array(ArrowArray* array) {
  delete static_cast<ArrowColumn*>(array->private_data);
  array->release = nullptr;
}

struct ArrayPrivate {
  explicit ArrayPrivate(std::size_t columns) : children(columns), child_pointers(columns) {}
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  // Storage for the parent's single buffer slot; buffers points here, so the slot lives as long as
  // the parent.
  const void* validity = nullptr;  // the struct level has no nulls
};

void release_struct_array(ArrowArray* array) {
  auto* owned = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : owned->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete owned;
  array->release = nullptr;
}

void export_array(RecordBatch batch, ArrowArray* out) {
  assert(batch.num_columns() == batch.layout().size());
  const std::int64_t rows = batch.num_rows();
  // The row count is read before the batch is consumed, since take_columns moves the columns out
  // of it.
  std::vector<ArrowColumn> columns = std::move(batch).take_columns();
  auto owned = std::make_unique<ArrayPrivate>(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::unique_ptr<ArrowColumn> column;
    try {
      column = std::make_unique<ArrowColumn>(std::move(columns[i]));
    } catch (...) {
      // Columns already built belong to their children's private_data rather than a unique_ptr, so
      // they must be released here or they would leak; owned then frees the child storage.
      for (std::size_t j = 0; j < i; ++j) release_column_array(&owned->children[j]);
      throw;
    }
    ArrowArray& child = owned->children[i];
    child.length = column->length();
    child.null_count = column->null_count();
    child.offset = 0;
    child.n_buffers = column->n_buffers();
    child.n_children = 0;
    child.buffers = column->buffers();
    child.children = nullptr;
    child.dictionary = nullptr;
    child.release = &release_column_array;
    child.private_data = column.release();
    owned->child_pointers[i] = &child;
  }
  // Nothing is written to out until every child is built, so a throw earlier in the loop leaves
  // out untouched.
  out->length = rows;
  out->null_count = 0;
  out->offset = 0;
  // A struct array has one buffer, its validity bitmap, and a null pointer there means no row is
  // null.
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(columns.size());
  out->buffers = &owned->validity;
  out->children = owned->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_struct_array;
  // Ownership passes to the consumer only here, and is ended through release_struct_array.
  out->private_data = owned.release();
}

// ---- One-batch C stream -----------------------------------------------------

struct StreamPrivate {
  // Holds the single batch until get_next takes it; once emptied, it signals the end of the
  // stream.
  std::optional<RecordBatch> batch;
  // Kept apart from the batch so that get_schema still works after the batch has been handed over.
  BatchLayout layout;
  // Backing storage for the text that get_last_error returns; the pointer stays good until the
  // next failure or release.
  std::string last_error;
};

StreamPrivate& stream_state(ArrowArrayStream* stream) { return *static_cast<StreamPrivate*>(stream->private_data); }

// Callbacks are called from C: nothing may escape them but an error code.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  // An allocation failure becomes ENOMEM with a message kept for get_last_error.
  try {
    export_schema(stream_state(stream).layout, out);
    return 0;
  } catch (const std::bad_alloc&) {
    stream_state(stream).last_error = "Out of memory while exporting the schema";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamPrivate& state = stream_state(stream);
  // Every call after the batch has gone returns a zeroed array, whose null release is the
  // interface's end-of-stream marker.
  if (!state.batch) {
    *out = ArrowArray{};  // release == null: end of stream
    return 0;
  }
  try {
    RecordBatch batch = std::move(*state.batch);
    // Emptied before exporting, so the stream yields at most one batch.
    state.batch.reset();
    export_array(std::move(batch), out);
    return 0;
  } catch (const std::bad_alloc&) {
    state.last_error = "Out of memory while exporting the batch";
    return ENOMEM;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  const std::string& error = stream_state(stream).last_error;
  // Null when no error has been recorded.
  return error.empty() ? nullptr : error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  // Deleting the state also frees a batch that was never fetched.
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

bool ArrowField::operator==(const ArrowField& other) const {
  // Names are compared by content, not by pointer, so equal text from different storage matches.
  return std::string_view(name) == std::string_view(other.name) && type == other.type && nullable == other.nullable;
}

// The layout's fields, from the record's: the two cannot drift apart.
constexpr std::array<ArrowField, kSwapEventColumnCount> kSwapEventFields = [] {
  std::array<ArrowField, kSwapEventColumnCount> fields{};
  for (std::size_t i = 0; i < kColumns.size(); ++i) fields[i] = kColumns[i].field;
  return fields;
}();

BatchLayout swap_event_layout() { return kSwapEventFields; }

SwapEventSchema swap_event_schema() {
  SwapEventSchema schema{};
  for (std::size_t i = 0; i < kColumns.size(); ++i) schema[i] = kColumns[i].field;
  return schema;
}

// Linear search over the 28 columns, matching the exact name with case significant; an unknown
// name gives nullopt.
std::optional<std::size_t> swap_event_column_index(std::string_view name) {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (name == kColumns[i].field.name) return i;
  }
  return std::nullopt;
}

const char* arrow_format(ArrowColumnType type) {
  switch (type) {
    case ArrowColumnType::UInt64: return "L";
    case ArrowColumnType::Int64: return "l";
    case ArrowColumnType::UInt8: return "C";
    case ArrowColumnType::Float64: return "g";
    case ArrowColumnType::Utf8: return "u";
    case ArrowColumnType::UInt32: return "I";
  }
  return "";
}

ArrowColumn::ArrowColumn(ArrowColumnType type, std::int64_t length, std::int64_t null_count,
                         detail::AlignedBytes memory, std::array<const void*, 3> buffers)
    : type_(type), length_(length), null_count_(null_count), memory_(std::move(memory)), buffers_(buffers) {}

bool ArrowColumn::is_null(std::int64_t row) const {
  const auto* validity = static_cast<const std::uint8_t*>(buffers_[0]);
  // The validity bitmap is least-significant-bit first: row 10 reads byte 1, bit 2, and a 0 bit
  // means null. A null bitmap means no row is null.
  return validity != nullptr && ((validity[row >> 3] >> (row & 7)) & 1u) == 0;
}

ArrowCell ArrowColumn::cell(std::int64_t row) const {
  assert(row >= 0 && row < length_);
  if (is_null(row)) return std::monostate{};
  switch (type_) {
    case ArrowColumnType::UInt64: return static_cast<const std::uint64_t*>(buffers_[1])[row];
    case ArrowColumnType::Int64: return static_cast<const std::int64_t*>(buffers_[1])[row];
    case ArrowColumnType::UInt8: return static_cast<const std::uint8_t*>(buffers_[1])[row];
    case ArrowColumnType::Float64: return static_cast<const double*>(buffers_[1])[row];
    case ArrowColumnType::UInt32: return std::uint64_t{static_cast<const std::uint32_t*>(buffers_[1])[row]};  // widened
    case ArrowColumnType::Utf8: {
      const auto* offsets = static_cast<const std::int32_t*>(buffers_[1]);
      const auto* data = static_cast<const char*>(buffers_[2]);
      // A row's bytes lie between its offset and the next one; offsets 0, 3, 3 make row 0 three
      // bytes long and row 1 empty.
      return std::string_view(data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
    }
  }
  return std::monostate{};
}

Result<RecordBatch> create_batch_from_swap_events(const std::vector<SwapEvent>& records) {
  const std::size_t rows = records.size();
  const SwapEvent* data = records.data();
  // Value-initialised: counts start at zero and each number variant holds monostate until allocate
  // runs.
  std::array<ColumnBuilder, kSwapEventColumnCount> builders{};

  // Measures in blocks of 256 rows, each block visiting every column while its records are still
  // in cache. An empty vector skips both passes and allocates zero-row columns.
  for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
    const std::size_t end = std::min(rows, begin + kBlockRows);
    for (std::size_t c = 0; c < kColumns.size(); ++c) kColumns[c].measure(data, begin, end, builders[c]);
  }
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    // Utf8 offsets are int32, so a column with 2^31 or more text bytes is rejected before any
    // column memory is allocated.
    if (builders[c].text_bytes > static_cast<std::size_t>(INT32_MAX)) {
      return ErrorReport("Column " + std::string(kColumns[c].field.name) + " holds " +
                         std::to_string(builders[c].text_bytes) +
                         " bytes of text, more than 32-bit offsets can address");
    }
    kColumns[c].allocate(rows, builders[c]);
  }
  // Fills in the same ascending block order that text appends rely on.
  for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
    const std::size_t end = std::min(rows, begin + kBlockRows);
    for (std::size_t c = 0; c < kColumns.size(); ++c) kColumns[c].fill(data, begin, end, builders[c]);
  }

  std::vector<ArrowColumn> columns;
  columns.reserve(kColumns.size());
  // Columns are finished in kColumns order, the same order the layout reports.
  for (std::size_t c = 0; c < kColumns.size(); ++c) columns.push_back(kColumns[c].finish(rows, builders[c]));
  return RecordBatch(static_cast<std::int64_t>(rows), std::move(columns));
}

void export_swap_event_schema(ArrowSchema* out) { export_schema(swap_event_layout(), out); }

void export_schema(BatchLayout layout, ArrowSchema* out) {
  // Child schemas live in one owned vector, and the parent's children array points into it.
  auto owned = std::make_unique<SchemaPrivate>(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const ArrowField& field = layout[i];
    ArrowSchema& child = owned->children[i];
    // Formats and names are static strings, so a moved-out child needs no owner.
    child.format = arrow_format(field.type);
    child.name = field.name;
    child.metadata = nullptr;
    child.flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
    child.n_children = 0;
    child.children = nullptr;
    child.dictionary = nullptr;
    child.release = &release_static_schema;
    child.private_data = nullptr;
    owned->child_pointers[i] = &child;
  }
  // "+s" declares a struct whose children are the fields, in layout order.
  out->format = "+s";
  out->name = "";
  out->metadata = nullptr;
  out->flags = 0;
  out->n_children = static_cast<std::int64_t>(layout.size());
  out->children = owned->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_struct_schema;
  out->private_data = owned.release();
}

void export_batch(RecordBatch batch, ArrowSchema* schema_out, ArrowArray* array_out) {
  // The layout is read before the batch is moved into export_array.
  export_schema(batch.layout(), schema_out);
  try {
    export_array(std::move(batch), array_out);
  } catch (...) {
    // If the array export fails, the schema already exported is released, so the caller is left
    // holding neither.
    schema_out->release(schema_out);
    throw;
  }
}

ArrowArrayStream export_batch_stream(RecordBatch batch) {
  auto owned = std::make_unique<StreamPrivate>();
  // The layout is copied before the batch is moved into the stream state.
  owned->layout = batch.layout();
  owned->batch.emplace(std::move(batch));
  ArrowArrayStream stream{};
  stream.get_schema = &stream_get_schema;
  stream.get_next = &stream_get_next;
  stream.get_last_error = &stream_get_last_error;
  stream.release = &stream_release;
  // The stream is returned by value; the consumer ends it by calling release, which deletes this
  // state.
  stream.private_data = owned.release();
  return stream;
}

}  // namespace quorvane
