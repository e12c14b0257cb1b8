/*
 * Tests the Arrow columnar form of swap event records: the fixed schema, batches built from
 * records, export through the Arrow C data interface, and a one-batch stream. Records come from
 * bare_record, which sets only the required fields, and full_record, which sets every field.
 * make_batch builds a batch, and cell reads one value by column name. The export tests check
 * ownership rules: after export, release pointers, moved-out children and stream end-of-data
 * follow the C interface contract, so any later buffer read must still find live memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "columns/arrow_batch.hpp"

using namespace quorvane;

namespace {

// format holds the Arrow C format string: L uint64, l int64, u utf8, C uint8, g float64.
struct ExpectedField {
  const char* name;
  const char* format;
  bool nullable;
};

// Written out by hand: this is the external format consumers rely on.
const ExpectedField kExpectedSchema[] = {
    {"block_number", "L", false},
    {"block_timestamp", "l", true},
    {"tx_hash", "u", false},
    {"log_index", "L", false},
    {"dex_protocol", "u", false},
    {"pool_address", "u", false},
    {"taker", "u", true},
    {"recipient", "u", true},
    {"token0_address", "u", true},
    {"token1_address", "u", true},
    {"token0_symbol", "u", true},
    {"token1_symbol", "u", true},
    {"token0_decimals", "C", true},
    {"token1_decimals", "C", true},
    {"token_bought_address", "u", true},
    {"token_sold_address", "u", true},
    {"token_bought_symbol", "u", true},
    {"token_sold_symbol", "u", true},
    {"token_bought_amount_raw", "u", true},
    {"token_sold_amount_raw", "u", true},
    {"token_bought_amount", "g", true},
    {"token_sold_amount", "g", true},
    {"tx_from", "u", true},
    {"tx_to", "u", true},
    {"gas_used", "L", true},
    {"price_weth_per_token", "g", true},
    {"value_usd", "g", true},
    {"value_usd_method", "u", true},
};
// Counts the false entries above: block_number, tx_hash, log_index, dex_protocol and pool_address.
// These are exactly the fields SwapEvent::make takes.
constexpr std::size_t kNonNullableColumns = 5;

// Sets only the five required fields, so every optional field stays absent.
SwapEvent bare_record(std::uint64_t block, std::string tx_hash, std::uint64_t log_index) {
  return SwapEvent::make(block, std::move(tx_hash), log_index, "uniswap_v2",
                         "0xB4e16d0168e52d35CaCD2c6185b44281Ec28C9Dc");
}

// Every field set, each to a value no other field has, so a column reading the
// wrong field shows up.
SwapEvent full_record() {
  SwapEvent e = SwapEvent::make(18'000'000, "0xabc", 7, "uniswap_v3", "0xPool");
  e.block_timestamp = 1'700'000'000;
  e.taker = "0xTaker";
  e.recipient = "0xRecipient";
  e.token0_address = "0xToken0";
  e.token1_address = "0xToken1";
  e.token0_symbol = "WETH";
  e.token1_symbol = "USDC";
  e.token0_decimals = 18;
  e.token1_decimals = 6;
  e.token_bought_address = "0xBought";
  e.token_sold_address = "0xSold";
  e.token_bought_symbol = "BUY";
  e.token_sold_symbol = "SELL";
  e.token_bought_amount_raw = "1000000000000000000";
  e.token_sold_amount_raw = "2500000000";
  e.token_bought_amount = 1.0;
  e.token_sold_amount = 2500.25;
  e.tx_from = "0xFrom";
  e.tx_to = "0xTo";
  e.gas_used = 150'000;
  e.price_weth_per_token = 0.0004;
  e.value_usd = 2500.5;
  e.value_usd_method = "chainlink_weth";
  return e;
}

// EXPECT rather than ASSERT lets the calling test continue and report further failures. The stream
// insertion adds the batch error's message to the failure output.
RecordBatch make_batch(const std::vector<SwapEvent>& records) {
  Result<RecordBatch> batch = create_batch_from_swap_events(records);
  EXPECT_TRUE(batch.ok()) << (batch.ok() ? "" : batch.error().message());
  return std::move(batch).value();
}

// After a failed lookup the expectation has already failed; falling back to column 0 only gives
// callers an index they can still use.
std::size_t index_of(const char* name) {
  auto index = swap_event_column_index(name);
  EXPECT_TRUE(index.has_value()) << name;
  return index.value_or(0);
}

ArrowCell cell(const RecordBatch& batch, const char* column, std::int64_t row) {
  return batch.cell(index_of(column), row);
}

// Text cells compare as string_view, so expected strings are wrapped the same way.
ArrowCell text(const char* s) { return std::string_view(s); }

// The address modulo 64 must be zero, the 64-byte buffer alignment Arrow recommends; 0x1040 passes
// and 0x1048 fails.
bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(ArrowLayout, SchemaHasTheFixedFieldsInOrder) {
  const SwapEventSchema schema = swap_event_schema();
  ASSERT_EQ(schema.size(), std::size(kExpectedSchema));
  for (std::size_t i = 0; i < schema.size(); ++i) {
    SCOPED_TRACE(kExpectedSchema[i].name);
    EXPECT_STREQ(schema[i].name, kExpectedSchema[i].name);
    EXPECT_STREQ(arrow_format(schema[i].type), kExpectedSchema[i].format);
    EXPECT_EQ(schema[i].nullable, kExpectedSchema[i].nullable);
    // The name-to-index lookup must agree with schema position for every column.
    EXPECT_EQ(swap_event_column_index(kExpectedSchema[i].name), i);
  }
  // A second call must return an equal schema, and a name that is not a column must give no index.
  EXPECT_EQ(swap_event_schema(), schema);
  EXPECT_FALSE(swap_event_column_index("decoded_fields").has_value());
}

TEST(ArrowLayout, ExportedSchemaIsANonNullableStructWithoutMetadata) {
  ArrowSchema schema{};
  export_swap_event_schema(&schema);
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(schema.metadata, nullptr);
  // flags 0 marks the top-level struct as non-nullable. Each child carries ARROW_FLAG_NULLABLE
  // exactly when the table says nullable.
  EXPECT_EQ(schema.flags, 0);
  EXPECT_EQ(schema.dictionary, nullptr);
  ASSERT_EQ(schema.n_children, static_cast<std::int64_t>(std::size(kExpectedSchema)));
  for (std::size_t i = 0; i < std::size(kExpectedSchema); ++i) {
    const ArrowSchema& child = *schema.children[i];
    SCOPED_TRACE(kExpectedSchema[i].name);
    EXPECT_STREQ(child.name, kExpectedSchema[i].name);
    EXPECT_STREQ(child.format, kExpectedSchema[i].format);
    EXPECT_EQ(child.flags, kExpectedSchema[i].nullable ? ARROW_FLAG_NULLABLE : 0);
    EXPECT_EQ(child.metadata, nullptr);
    EXPECT_EQ(child.n_children, 0);
    EXPECT_EQ(child.dictionary, nullptr);
    EXPECT_NE(child.release, nullptr);
  }
  // Per the C data interface, release must null its own release pointer so the struct reads as
  // released.
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
}

TEST(ArrowLayout, EmptyListGivesZeroRowsWithEveryColumn) {
  RecordBatch batch = make_batch({});
  EXPECT_EQ(batch.num_rows(), 0);
  ASSERT_EQ(batch.num_columns(), std::size(kExpectedSchema));
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const ArrowColumn& column = batch.column(i);
    EXPECT_EQ(column.length(), 0);
    EXPECT_EQ(column.null_count(), 0);
    // With no rows there are no nulls, so no validity bitmap is allocated. The values or offsets
    // buffer still exists.
    EXPECT_EQ(column.buffer(0), nullptr);
    EXPECT_NE(column.buffer(1), nullptr);  // consumers may read offsets[0]
    if (column.type() == ArrowColumnType::Utf8) {
      // An empty Utf8 column still has the single offset 0 and a non-null data buffer.
      EXPECT_EQ(static_cast<const std::int32_t*>(column.buffer(1))[0], 0);
      EXPECT_NE(column.buffer(2), nullptr);
    }
  }
}

TEST(ArrowLayout, RecordWithoutOptionalFieldsHasNullsInEveryNullableColumn) {
  RecordBatch batch = make_batch({bare_record(42, "0xdead", 3)});
  ASSERT_EQ(batch.num_rows(), 1);
  std::size_t nulls = 0;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    SCOPED_TRACE(kExpectedSchema[i].name);
    const bool is_null = batch.column(i).is_null(0);
    // A bare record must be null in exactly the nullable columns, which is 28 - 5 = 23 columns.
    EXPECT_EQ(is_null, kExpectedSchema[i].nullable);
    EXPECT_EQ(batch.column(i).null_count(), is_null ? 1 : 0);
    // Only columns with nulls carry a validity bitmap.
    EXPECT_EQ(batch.column(i).buffer(0) != nullptr, is_null);
    nulls += is_null;
  }
  EXPECT_EQ(nulls, std::size(kExpectedSchema) - kNonNullableColumns);
  EXPECT_EQ(cell(batch, "block_number", 0), ArrowCell(std::uint64_t{42}));
  EXPECT_EQ(cell(batch, "tx_hash", 0), text("0xdead"));
  EXPECT_EQ(cell(batch, "log_index", 0), ArrowCell(std::uint64_t{3}));
  EXPECT_EQ(cell(batch, "dex_protocol", 0), text("uniswap_v2"));
  EXPECT_EQ(cell(batch, "pool_address", 0), text("0xB4e16d0168e52d35CaCD2c6185b44281Ec28C9Dc"));
}

TEST(ArrowLayout, EachColumnReadsItsOwnField) {
  const std::vector<std::pair<const char*, ArrowCell>> expected = {
      {"block_number", std::uint64_t{18'000'000}},
      {"block_timestamp", std::int64_t{1'700'000'000}},
      {"tx_hash", text("0xabc")},
      {"log_index", std::uint64_t{7}},
      {"dex_protocol", text("uniswap_v3")},
      {"pool_address", text("0xPool")},
      {"taker", text("0xTaker")},
      {"recipient", text("0xRecipient")},
      {"token0_address", text("0xToken0")},
      {"token1_address", text("0xToken1")},
      {"token0_symbol", text("WETH")},
      {"token1_symbol", text("USDC")},
      {"token0_decimals", std::uint8_t{18}},
      {"token1_decimals", std::uint8_t{6}},
      {"token_bought_address", text("0xBought")},
      {"token_sold_address", text("0xSold")},
      {"token_bought_symbol", text("BUY")},
      {"token_sold_symbol", text("SELL")},
      {"token_bought_amount_raw", text("1000000000000000000")},
      {"token_sold_amount_raw", text("2500000000")},
      {"token_bought_amount", 1.0},
      {"token_sold_amount", 2500.25},
      {"tx_from", text("0xFrom")},
      {"tx_to", text("0xTo")},
      {"gas_used", std::uint64_t{150'000}},
      {"price_weth_per_token", 0.0004},
      {"value_usd", 2500.5},
      {"value_usd_method", text("chainlink_weth")},
  };
  // The list must cover every column, so adding a column to the schema fails here until the
  // expectation is written.
  ASSERT_EQ(expected.size(), kSwapEventColumnCount);
  RecordBatch batch = make_batch({full_record()});
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cell(batch, name, 0), value);
    EXPECT_EQ(batch.column(index_of(name)).null_count(), 0);
    // With no nulls in a column, that column must carry no validity bitmap at all.
    EXPECT_EQ(batch.column(index_of(name)).buffer(0), nullptr);
  }
}

TEST(ArrowLayout, EdgeValuesSurviveExactly) {
  struct Case {
    const char* label;
    void (*set)(SwapEvent&);
    const char* column;
    ArrowCell expected;
  };
  // Each case starts from a bare record and sets one field to a boundary value. The value must
  // come back exactly and must not be null: decimals 0, an empty string and 0.0 are values, not
  // absence.
  const Case cases[] = {
      {"decimals 0 is a value", [](SwapEvent& e) { e.token0_decimals = 0; }, "token0_decimals", std::uint8_t{0}},
      {"decimals 255", [](SwapEvent& e) { e.token1_decimals = 255; }, "token1_decimals", std::uint8_t{255}},
      {"empty text is a value", [](SwapEvent& e) { e.taker = ""; }, "taker", text("")},
      {"multi-byte UTF-8", [](SwapEvent& e) { e.token0_symbol = "\xF0\x9F\xA6\x84UNI\xCE\x9E"; }, "token0_symbol",
       text("\xF0\x9F\xA6\x84UNI\xCE\x9E")},
      {"largest block number", [](SwapEvent& e) { e.block_number = UINT64_MAX; }, "block_number",
       std::uint64_t{UINT64_MAX}},
      {"negative timestamp", [](SwapEvent& e) { e.block_timestamp = INT64_MIN; }, "block_timestamp",
       std::int64_t{INT64_MIN}},
      {"zero amount is a value", [](SwapEvent& e) { e.value_usd = 0.0; }, "value_usd", 0.0},
      {"largest gas", [](SwapEvent& e) { e.gas_used = UINT64_MAX; }, "gas_used", std::uint64_t{UINT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SwapEvent record = bare_record(1, "0x1", 0);
    c.set(record);
    RecordBatch batch = make_batch({record});
    EXPECT_EQ(cell(batch, c.column, 0), c.expected);
    EXPECT_EQ(batch.column(index_of(c.column)).null_count(), 0);
  }
}

TEST(ArrowLayout, RowsFollowInputOrderWithNullsInTheirPlace) {
  // 600 rows cross validity bytes and conversion blocks; every third record lacks
  // its optional fields.
  std::vector<SwapEvent> records;
  // Rows where i % 3 == 0 are bare, giving 200 rows with nulls out of 600. block_number runs
  // downward from 1000, so any reordering of rows changes the values read back.
  for (std::uint64_t i = 0; i < 600; ++i) {
    // The shared fields are overwritten just below for both kinds of record, so each row's
    // identity depends only on i.
    SwapEvent e = i % 3 == 0 ? bare_record(1000 - i, "0x" + std::to_string(i), i) : full_record();
    e.block_number = 1000 - i;
    e.tx_hash = "0x" + std::to_string(i);
    e.log_index = i;
    if (i % 3 != 0) {
      e.token0_decimals = static_cast<std::uint8_t>(i % 2);  // 0 and 1, both values
      // Taker lengths cycle from 0 to 49. At i = 50 the row is not bare, so its empty string must
      // read back as a value and not as a null.
      e.taker = std::string(i % 50, 'x');
    }
    records.push_back(std::move(e));
  }
  const RecordBatch batch = make_batch(records);
  ASSERT_EQ(batch.num_rows(), 600);
  // Only the 200 bare rows lack a taker.
  EXPECT_EQ(batch.column(index_of("taker")).null_count(), 200);
  EXPECT_EQ(batch.column(index_of("tx_hash")).null_count(), 0);
  for (std::int64_t row = 0; row < 600; ++row) {
    SCOPED_TRACE(row);
    const auto i = static_cast<std::uint64_t>(row);
    EXPECT_EQ(cell(batch, "block_number", row), ArrowCell(1000 - i));
    EXPECT_EQ(cell(batch, "tx_hash", row), ArrowCell(std::string_view(records[i].tx_hash)));
    EXPECT_EQ(cell(batch, "log_index", row), ArrowCell(i));
    if (i % 3 == 0) {
      EXPECT_EQ(cell(batch, "taker", row), ArrowCell());
      EXPECT_EQ(cell(batch, "token0_decimals", row), ArrowCell());
      EXPECT_EQ(cell(batch, "value_usd", row), ArrowCell());
    } else {
      EXPECT_EQ(cell(batch, "taker", row), ArrowCell(std::string_view(*records[i].taker)));
      EXPECT_EQ(cell(batch, "token0_decimals", row), ArrowCell(static_cast<std::uint8_t>(i % 2)));
      EXPECT_EQ(cell(batch, "value_usd", row), ArrowCell(2500.5));
    }
  }
}

TEST(ArrowLayout, ReadsRecordsWithoutConsumingThem) {
  const std::vector<SwapEvent> records = {full_record()};
  // The records are passed by const reference, and afterwards their fields must still hold their
  // values.
  make_batch(records);
  EXPECT_EQ(records[0].taker, "0xTaker");
  EXPECT_EQ(records[0].tx_hash, "0xabc");
}

TEST(ArrowExport, ArrayMatchesTheBatchBuffers) {
  std::vector<SwapEvent> records = {full_record(), bare_record(5, "0x5", 1)};
  RecordBatch batch = make_batch(records);
  ArrowSchema schema{};
  ArrowArray array{};
  export_batch(std::move(batch), &schema, &array);
  // Exporting consumes the batch, leaving it with zero columns.
  EXPECT_EQ(batch.num_columns(), 0u);  // NOLINT: moved-from state is part of the contract

  EXPECT_EQ(array.length, 2);
  EXPECT_EQ(array.null_count, 0);
  EXPECT_EQ(array.offset, 0);
  // The struct array has only a validity buffer, and it is null because the struct itself has no
  // nulls.
  ASSERT_EQ(array.n_buffers, 1);
  EXPECT_EQ(array.buffers[0], nullptr);
  ASSERT_EQ(array.n_children, schema.n_children);
  for (std::int64_t i = 0; i < array.n_children; ++i) {
    const ArrowArray& child = *array.children[i];
    SCOPED_TRACE(schema.children[i]->name);
    const bool is_text = std::strcmp(schema.children[i]->format, "u") == 0;
    EXPECT_EQ(child.length, 2);
    EXPECT_EQ(child.offset, 0);
    // Utf8 children carry validity, offsets and data buffers; fixed-width children carry validity
    // and values.
    EXPECT_EQ(child.n_buffers, is_text ? 3 : 2);
    EXPECT_EQ(child.n_children, 0);
    // Row 1 is bare, so each nullable column has exactly one null. The bitmap is present only in
    // those columns.
    EXPECT_EQ(child.null_count, (schema.children[i]->flags & ARROW_FLAG_NULLABLE) ? 1 : 0);
    EXPECT_EQ(child.buffers[0] == nullptr, child.null_count == 0);
    for (std::int64_t b = 0; b < child.n_buffers; ++b) {
      if (child.buffers[b] != nullptr) EXPECT_TRUE(aligned(child.buffers[b])) << "buffer " << b;
    }
  }
  // The text column's offsets and bytes as a consumer reads them.
  const ArrowArray& taker = *array.children[index_of("taker")];
  const auto* offsets = static_cast<const std::int32_t*>(taker.buffers[1]);
  EXPECT_EQ(offsets[0], 0);
  // The null second row adds no bytes, so its end offset repeats 7, the length of "0xTaker".
  EXPECT_EQ(offsets[1], 7);
  EXPECT_EQ(offsets[2], 7);
  EXPECT_EQ(std::string_view(static_cast<const char*>(taker.buffers[2]), 7), "0xTaker");
  // In the validity bitmap, bit 0 is set because row 0 is valid and bit 1 is clear because row 1
  // is null, so the low two bits are 1.
  EXPECT_EQ(static_cast<const std::uint8_t*>(taker.buffers[0])[0] & 3u, 1u);

  array.release(&array);
  schema.release(&schema);
  EXPECT_EQ(array.release, nullptr);
  EXPECT_EQ(schema.release, nullptr);
}

// Under the sanitizer build a double free, a leak or a read of freed memory in
// the release paths fails these tests.
TEST(ArrowExport, MovedChildrenOutliveTheirParents) {
  RecordBatch batch = make_batch({full_record(), full_record()});
  ArrowSchema schema{};
  ArrowArray array{};
  export_batch(std::move(batch), &schema, &array);

  const std::size_t column = index_of("token0_symbol");
  // A child is moved by copying the struct and nulling the original's release. The parent's
  // release must then skip it.
  ArrowArray moved_array = *array.children[column];
  array.children[column]->release = nullptr;  // moved out, as the ABI describes
  ArrowSchema moved_schema = *schema.children[column];
  schema.children[column]->release = nullptr;

  array.release(&array);
  schema.release(&schema);
  EXPECT_EQ(array.release, nullptr);

  // The moved child's buffers must still be readable after the parent is released. Row 1 starts at
  // offsets[1], and full_record gives it "WETH".
  const auto* offsets = static_cast<const std::int32_t*>(moved_array.buffers[1]);
  EXPECT_EQ(std::string_view(static_cast<const char*>(moved_array.buffers[2]) + offsets[1], 4), "WETH");
  EXPECT_STREQ(moved_schema.name, "token0_symbol");

  moved_array.release(&moved_array);
  moved_schema.release(&moved_schema);
  EXPECT_EQ(moved_array.release, nullptr);
  EXPECT_EQ(moved_schema.release, nullptr);
}

TEST(ArrowExport, ChildReleasedBeforeItsParentIsNotFreedAgain) {
  RecordBatch batch = make_batch({full_record()});
  ArrowSchema schema{};
  ArrowArray array{};
  export_batch(std::move(batch), &schema, &array);
  ArrowArray* child = array.children[0];
  // The parent's release must see the child's nulled release pointer and leave that child alone.
  child->release(child);
  EXPECT_EQ(child->release, nullptr);
  array.release(&array);
  schema.release(&schema);
}

TEST(ArrowStream, YieldsTheBatchOnceThenEnds) {
  ArrowArrayStream stream = export_batch_stream(make_batch({full_record(), full_record(), full_record()}));
  ASSERT_NE(stream.release, nullptr);

  ArrowSchema schema{};
  // The stream hands out the schema as a fresh struct that the consumer releases separately.
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(schema.n_children, static_cast<std::int64_t>(kSwapEventColumnCount));
  schema.release(&schema);

  ArrowArray first{};
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  ASSERT_NE(first.release, nullptr);
  EXPECT_EQ(first.length, 3);
  EXPECT_EQ(first.n_children, static_cast<std::int64_t>(kSwapEventColumnCount));

  for (int i = 0; i < 2; ++i) {
    ArrowArray end{};
    // Pre-filling with a real release pointer checks that end-of-stream explicitly writes null
    // into it.
    end.release = first.release;  // stale value: the stream must overwrite it
    // Running twice shows end-of-stream persists after the single batch has been handed out.
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
  }
  // A null last error means no error has occurred on this stream.
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);

  // The batch belongs to the consumer now and outlives the stream.
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  const ArrowArray& block = *first.children[index_of("block_number")];
  // Row 2 of block_number is still 18,000,000 after the stream is gone, so the array owns its own
  // buffers.
  EXPECT_EQ(static_cast<const std::uint64_t*>(block.buffers[1])[2], 18'000'000u);
  first.release(&first);
}

TEST(ArrowStream, ReleasedUnreadFreesTheBatch) {
  struct Case {
    const char* label;
    bool read_schema;
  };
  // A stream released before any get_next must still free the batch it holds, whether or not its
  // schema was read.
  for (const Case& c : {Case{"untouched", false}, Case{"schema read", true}}) {
    SCOPED_TRACE(c.label);
    ArrowArrayStream stream = export_batch_stream(make_batch({full_record()}));
    if (c.read_schema) {
      ArrowSchema schema{};
      ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
      schema.release(&schema);
    }
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
  }
}

TEST(ArrowStream, EmptyBatchStreamsAsZeroRows) {
  ArrowArrayStream stream = export_batch_stream(make_batch({}));
  ArrowArray array{};
  // An empty batch is still delivered as one zero-length array before the stream ends, not as an
  // immediate end of stream.
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  ASSERT_NE(array.release, nullptr);
  EXPECT_EQ(array.length, 0);
  EXPECT_EQ(array.n_children, static_cast<std::int64_t>(kSwapEventColumnCount));
  array.release(&array);
  stream.release(&stream);
}

}  // namespace
