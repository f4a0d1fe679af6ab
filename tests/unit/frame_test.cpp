// The parts of the binding layer that need no JavaScript engine: message
// building and cutting, handle uses, the header registry, and the table's
// state before the host's functions are bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

TEST(InternalErrorMessage, PrefixAndTextOrPrefixAlone) {
  EXPECT_EQ(internal_error_message("it broke"), std::string(kInternalErrorPrefix) + ": it broke");
  EXPECT_EQ(internal_error_message(""), kInternalErrorPrefix);
}

TEST(ShortenMessage, CutsOnlyFromLimitPlusThreeAndNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::string message;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"shorter than the threshold", "abcdefg", 5, "abcdefg"},
      {"exactly the threshold", "abcdefgh", 5, "abcde..."},
      {"ascii", "abcdefghijkl", 5, "abcde..."},
      {"a character ends at the limit", "abcd\xC3\xA9xyzw", 6, "abcd\xC3\xA9..."},
      {"two-byte character across the limit", "abcd\xC3\xA9xyz", 5, "abcd..."},
      {"three-byte character across the limit", "ab\xE2\x82\xACxyzw", 4, "ab..."},
      {"four-byte character, cut after its first byte", "ab\xF0\x9D\x84\x9Exyz", 3, "ab..."},
      {"four-byte character, cut before its last byte", "ab\xF0\x9D\x84\x9Exyz", 5, "ab..."},
  };
  for (const Case& c : cases) {
    std::string message = c.message;
    shorten_message(message, c.limit);
    EXPECT_EQ(message, c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(message)) << c.name;
  }
}

struct Record {
  int value = 0;
};

TEST(HandleUses, SharedUsesNestAndExclusiveUsesExcludeEverything) {
  BoxCell<Record> cell(Record{7});
  {
    SharedUse first = use_shared(cell);
    SharedUse second = use_shared(cell);
    EXPECT_EQ(cell.uses, 2);
    EXPECT_EQ(second.record().value, 7);
    EXPECT_THROW(ExclusiveUse blocked = use_exclusive(cell), InternalFailure);
    EXPECT_EQ(cell.uses, 2);
  }
  EXPECT_EQ(cell.uses, 0);
  {
    ExclusiveUse only = use_exclusive(cell);
    only.record().value = 8;
    EXPECT_EQ(cell.uses, -1);
    EXPECT_THROW(SharedUse blocked = use_shared(cell), InternalFailure);
    EXPECT_THROW(ExclusiveUse blocked = use_exclusive(cell), InternalFailure);
    EXPECT_EQ(cell.uses, -1);
  }
  EXPECT_EQ(cell.uses, 0);
  EXPECT_EQ(cell.record.value, 8);
}

TEST(HandleUses, GuardsCloseWhenTheRoutineUnwinds) {
  BoxCell<Record> cell(Record{});
  try {
    ExclusiveUse use = use_exclusive(cell);
    fail("unwinding");
  } catch (const InternalFailure&) {
  }
  EXPECT_EQ(cell.uses, 0);
}

TEST(HandleUses, SharedUsesStopAtTheCounterLimit) {
  BoxCell<Record> cell(Record{});
  cell.uses = INT32_MAX;
  EXPECT_THROW(SharedUse blocked = use_shared(cell), InternalFailure);
  EXPECT_EQ(cell.uses, INT32_MAX);
}

TEST(HeaderPool, KnowsItsLiveHeadersByAddressAlone) {
  BoxCellBase cell;
  BoxHeader* first = acquire_header(&cell, nullptr);
  BoxHeader* second = acquire_header(&cell, nullptr);
  BoxHeader elsewhere{&cell, nullptr};
  EXPECT_TRUE(is_own_header(first));
  EXPECT_TRUE(is_own_header(second));
  EXPECT_FALSE(is_own_header(&elsewhere));
  EXPECT_FALSE(is_own_header(nullptr));
  EXPECT_FALSE(is_own_header(reinterpret_cast<char*>(first) + 1));
  EXPECT_FALSE(is_own_header(reinterpret_cast<void*>(uintptr_t{8})));
  release_header(first);
  EXPECT_FALSE(is_own_header(first));
  EXPECT_TRUE(is_own_header(second));
  // Slots are reused, and the pool grows past one slab.
  std::vector<BoxHeader*> many;
  for (int i = 0; i < 10000; i++) many.push_back(acquire_header(&cell, nullptr));
  for (BoxHeader* header : many) EXPECT_TRUE(is_own_header(header));
  for (BoxHeader* header : many) release_header(header);
  for (BoxHeader* header : many) EXPECT_FALSE(is_own_header(header));
  release_header(second);
}

TEST(BoxKinds, EachRecordTypeHasItsOwnIdentity) {
  struct Other {};
  constexpr auto a = box_kind<Record>("A");
  constexpr auto b = box_kind<Other>("B");
  EXPECT_NE(a.box.identity, b.box.identity);
  EXPECT_EQ(a.box.identity, box_kind<Record>("again").box.identity);
}

TEST(NodeApiTable, EverySlotFailsUntilTheHostIsBound) {
  // This process has no Node-API host, and nothing binds the table.
  napi_valuetype type;
  try {
    (void)node_api.napi_typeof(nullptr, nullptr, &type);
    FAIL() << "the placeholder returned";
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.text(), kSymbolNotLoaded);
  }
  EXPECT_THROW((void)node_api.napi_get_all_property_names(nullptr, nullptr, napi_key_own_only,
                                                         napi_key_all_properties,
                                                         napi_key_keep_numbers, nullptr),
               InternalFailure);
}

TEST(NodeApiTable, StatusNames) {
  EXPECT_EQ(status_name(napi_ok), "napi_ok");
  EXPECT_EQ(status_name(napi_pending_exception), "napi_pending_exception");
  EXPECT_EQ(status_name(napi_cannot_run_js), "napi_cannot_run_js");
}

}  // namespace
}  // namespace velmoor
