#pragma once
// The Arrow record batch layout of swap records: the 28-column schema, the
// conversion of records into owned column buffers, and the hand-over of a batch
// through the Arrow C data and C stream interfaces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "columns/arrow_c_abi.hpp"
#include "swap_event.hpp"

namespace quorvane {

enum class ArrowColumnType : std::uint8_t { UInt64, Int64, UInt8, Float64, Utf8, UInt32 };

struct ArrowField {
  const char* name;  // NUL-terminated, static
  ArrowColumnType type;
  bool nullable;

  bool operator==(const ArrowField& other) const;
};

inline constexpr std::size_t kSwapEventColumnCount = 28;
using SwapEventSchema = std::array<ArrowField, kSwapEventColumnCount>;

// The 28 fields in column order; the same on every call.
SwapEventSchema swap_event_schema();

// The fields of a batch in column order, in static storage.
using BatchLayout = std::span<const ArrowField>;
// The 28 fields of the swap-event layout.
BatchLayout swap_event_layout();
// Position of a column by name.
std::optional<std::size_t> swap_event_column_index(std::string_view name);
// The C data interface format string of a type ("L", "l", "C", "g", "u").
const char* arrow_format(ArrowColumnType type);

// A cell read back from a batch: monostate for null, otherwise the column's type
// (string_view for Utf8, pointing into the batch).
using ArrowCell = std::variant<std::monostate, std::uint64_t, std::int64_t, std::uint8_t, double, std::string_view>;

namespace detail {
struct AlignedFree {
  void operator()(std::byte* p) const noexcept;
};
using AlignedBytes = std::unique_ptr<std::byte, AlignedFree>;
}  // namespace detail

// One column's Arrow buffers, owned in a single 64-byte aligned allocation that
// never moves: moving the column moves only the owner.
class ArrowColumn {
 public:
  // Built by create_batch_from_swap_events; `buffers` point into `memory`.
  ArrowColumn(ArrowColumnType type, std::int64_t length, std::int64_t null_count, detail::AlignedBytes memory,
              std::array<const void*, 3> buffers);

  ArrowColumnType type() const { return type_; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }
  // C interface order: validity (null when the column has no nulls), then values
  // (or int32 offsets), then UTF-8 bytes for Utf8.
  const void** buffers() { return buffers_.data(); }
  const void* buffer(std::size_t i) const { return buffers_[i]; }
  std::int64_t n_buffers() const { return type_ == ArrowColumnType::Utf8 ? 3 : 2; }

  bool is_null(std::int64_t row) const;
  ArrowCell cell(std::int64_t row) const;

 private:
  ArrowColumnType type_;
  std::int64_t length_;
  std::int64_t null_count_;
  detail::AlignedBytes memory_;
  std::array<const void*, 3> buffers_;
};

// An owned batch of columns in its layout's order (the swap-event layout unless
// another is given). Move-only; moving is a few pointer copies. A moved-from
// batch has no columns and must not be exported.
class RecordBatch {
 public:
  RecordBatch(std::int64_t num_rows, std::vector<ArrowColumn> columns, BatchLayout layout = swap_event_layout())
      : num_rows_(num_rows), columns_(std::move(columns)), layout_(layout) {}
  RecordBatch(RecordBatch&& other) noexcept
      : num_rows_(std::exchange(other.num_rows_, 0)), columns_(std::move(other.columns_)), layout_(other.layout_) {}
  RecordBatch& operator=(RecordBatch&& other) noexcept {
    num_rows_ = std::exchange(other.num_rows_, 0);
    columns_ = std::move(other.columns_);
    layout_ = other.layout_;
    return *this;
  }
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;

  std::int64_t num_rows() const { return num_rows_; }
  BatchLayout layout() const { return layout_; }
  std::size_t num_columns() const { return columns_.size(); }
  const ArrowColumn& column(std::size_t i) const { return columns_[i]; }
  ArrowCell cell(std::size_t column, std::int64_t row) const { return columns_[column].cell(row); }

  // Hands the columns over; the batch is left empty.
  std::vector<ArrowColumn> take_columns() && {
    num_rows_ = 0;
    return std::move(columns_);
  }

 private:
  std::int64_t num_rows_;
  std::vector<ArrowColumn> columns_;
  BatchLayout layout_;
};

// One row per record, in input order; the records are only read. Fails only when
// a text column would exceed what 32-bit offsets address (2 GiB).
Result<RecordBatch> create_batch_from_swap_events(const std::vector<SwapEvent>& records);

// Fills `out` with the layout as a struct ("+s") of its fields.
void export_schema(BatchLayout layout, ArrowSchema* out);
// Fills `out` with the schema as a struct ("+s") of the 28 fields.
void export_swap_event_schema(ArrowSchema* out);
// Fills `schema_out` and `array_out` (a struct array of the batch's columns); the
// exported structs own everything and free it through their release callbacks.
void export_batch(RecordBatch batch, ArrowSchema* schema_out, ArrowArray* array_out);
// A stream that yields `batch` once, then a released array for its end.
ArrowArrayStream export_batch_stream(RecordBatch batch);

}  // namespace quorvane
