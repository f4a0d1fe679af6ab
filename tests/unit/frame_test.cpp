// The parts of the binding layer that need no JavaScript engine: message
// building and cutting, handle uses, the header registry, the table's state
// before the host's functions are bound, and, on a few stand-in host
// functions, what each status of a host call leads to and how an internal
// failure becomes a thrown error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "frame/frame.h"
#include "frame/node_api.h"

namespace velmoor {
namespace {

TEST(InternalErrorMessage, PrefixAndTextOrPrefixAlone) {
  // An empty text gives the prefix alone, without the colon and space that would otherwise lead to
  // nothing.
  EXPECT_EQ(internal_error_message("it broke"), std::string(kInternalErrorPrefix) + ": it broke");
  EXPECT_EQ(internal_error_message(""), kInternalErrorPrefix);
}

// The limit counts the bytes kept, without the three dots. With limit 5, seven bytes stay as they
// are, while eight become five bytes and the dots, which is eight again, so a cut does not make a
// message longer.
TEST(ShortenMessage, CutsOnlyFromLimitPlusThreeAndNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::string message;
    size_t limit;
    std::string expected;
  };
  // When the limit falls inside a character, the cut moves back to where that character starts. In
  // "abcd\xC3\xA9xyz" with limit 5, byte 5 is the second half of the two-byte character, so four
  // bytes are kept. With limit 6 the character ends just at the limit and stays.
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
    // shorten_message edits its argument in place, so each case works on a copy.
    std::string message = c.message;
    shorten_message(message, c.limit);
    EXPECT_EQ(message, c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(message)) << c.name;
  }
}

struct Record {
  int value = 0;
};

// The counter in the cell tells the whole state: 0 is free, a positive number is that many shared
// uses, and -1 is one exclusive use.
TEST(HandleUses, SharedUsesNestAndExclusiveUsesExcludeEverything) {
  BoxCell<Record> cell(Record{7});
  {
    SharedUse first = use_shared(cell);
    SharedUse second = use_shared(cell);
    EXPECT_EQ(cell.uses, 2);
    EXPECT_EQ(second.record().value, 7);
    // The refused guard is not constructed, so no destructor will give anything back. The refusal
    // must therefore leave the count as it was, at 2 here, or the cell could not return to 0.
    EXPECT_THROW(ExclusiveUse blocked = use_exclusive(cell), InternalFailure);
    EXPECT_EQ(cell.uses, 2);
  }
  EXPECT_EQ(cell.uses, 0);
  {
    ExclusiveUse only = use_exclusive(cell);
    // The guard hands out the record in the cell and not a copy, which is why the 8 is still there
    // after the guard has closed.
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
  // The guard's destructor runs while the exception travels to the handler, so the cell is free
  // again by the check below. A count stuck at -1 would refuse every later use.
  try {
    ExclusiveUse use = use_exclusive(cell);
    fail("unwinding");
  } catch (const InternalFailure&) {
  }
  EXPECT_EQ(cell.uses, 0);
}

TEST(HandleUses, SharedUsesStopAtTheCounterLimit) {
  BoxCell<Record> cell(Record{});
  // The count is set by hand, because opening that many guards is impractical. The limit has to be
  // tested before the count is raised, as a refused use must leave INT32_MAX in place.
  cell.uses = INT32_MAX;
  EXPECT_THROW(SharedUse blocked = use_shared(cell), InternalFailure);
  EXPECT_EQ(cell.uses, INT32_MAX);
}

TEST(HeaderPool, KnowsItsLiveHeadersByAddressAlone) {
  BoxCellBase cell;
  BoxHeader* first = acquire_header(&cell, nullptr);
  BoxHeader* second = acquire_header(&cell, nullptr);
  // This header has the same contents as the real ones but lives on the stack, so only its address
  // can give it away.
  BoxHeader elsewhere{&cell, nullptr};
  EXPECT_TRUE(is_own_header(first));
  EXPECT_TRUE(is_own_header(second));
  EXPECT_FALSE(is_own_header(&elsewhere));
  EXPECT_FALSE(is_own_header(nullptr));
  // An address inside a slot is not enough; it has to be the start of one.
  EXPECT_FALSE(is_own_header(reinterpret_cast<char*>(first) + 1));
  // Address 8 cannot be read on common platforms, so the lookup has to decide from the pointer's
  // value without following it.
  EXPECT_FALSE(is_own_header(reinterpret_cast<void*>(uintptr_t{8})));
  release_header(first);
  EXPECT_FALSE(is_own_header(first));
  EXPECT_TRUE(is_own_header(second));
  // Slots are reused, and the pool grows past one slab.
  std::vector<BoxHeader*> many;
  // The released slot of `first` may be handed out again here, so `first` is not asked about any
  // more.
  for (int i = 0; i < 10000; i++) many.push_back(acquire_header(&cell, nullptr));
  for (BoxHeader* header : many) EXPECT_TRUE(is_own_header(header));
  for (BoxHeader* header : many) release_header(header);
  for (BoxHeader* header : many) EXPECT_FALSE(is_own_header(header));
  // With this, each header the test acquired has been given back.
  release_header(second);
}

// The identity follows from the record type alone. Two kinds made for Record under the names "A"
// and "again" share it, so a name serves only as a label and cannot tell two types apart.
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
  // An unbound slot holds a placeholder that throws, so a call made too early ends in an
  // InternalFailure with a fixed text and not in a jump through a null pointer.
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

// Stand-ins for two host functions, bound into the table for one test.
napi_status fake_status = napi_ok;
// Static storage, because fake_last_error hands out a pointer to it that is read after the call
// has returned.
napi_extended_error_info fake_error{};

// Puts its status into the last error as well, so that the two agree as they would after a real
// call. The message is left alone; a test sets it beforehand.
napi_status fake_typeof(napi_env, napi_value, napi_valuetype* result) {
  *result = napi_undefined;
  fake_error.error_code = fake_status;
  return fake_status;
}

napi_status fake_last_error(node_api_basic_env, const napi_extended_error_info** result) {
  *result = &fake_error;
  return napi_ok;
}

// The failure conversion's host functions: strings are kept as they were
// made, errors are their messages, and what is thrown is recorded. Each can
// be made to answer with another status.
struct Conversion {
  // SIZE_MAX stands for no limit.
  size_t longest = SIZE_MAX;  // the longest string the host makes, in bytes
  napi_status create_string = napi_ok;
  napi_status throw_status = napi_ok;
  std::vector<std::string> made;
  std::vector<std::string> thrown;
} conversion;

// Serves success too: napi_ok clears the message, so that no text of an earlier failure is left
// behind.
napi_status fail_with(napi_status status) {
  fake_error.error_code = status;
  fake_error.error_message = status == napi_ok ? nullptr : "the fake host says no";
  return status;
}

// Only `data` is filled in, and only if asked for. The callback info is not read, which lets
// run_failing pass null for it.
napi_status fake_get_cb_info(napi_env, napi_callback_info, size_t*, napi_value*, napi_value*, void** data) {
  if (data != nullptr) *data = nullptr;
  return napi_ok;
}

napi_status fake_is_pending(napi_env, bool* result) {
  *result = false;
  return napi_ok;
}

// A configured status comes before the length check. The handle is the number of strings made so
// far, so the first string is 1 and no valid handle is null.
napi_status fake_create_string(napi_env, const char* text, size_t length, napi_value* result) {
  if (conversion.create_string != napi_ok) return fail_with(conversion.create_string);
  if (length > conversion.longest) return fail_with(napi_generic_failure);
  conversion.made.emplace_back(text, length);
  *result = reinterpret_cast<napi_value>(conversion.made.size());
  return fail_with(napi_ok);
}

// The message's handle doubles as the error's, so fake_throw can find the text again.
napi_status fake_create_error(napi_env, napi_value, napi_value message, napi_value* result) {
  *result = message;
  return napi_ok;
}

napi_status fake_throw(napi_env, napi_value error) {
  if (conversion.throw_status != napi_ok) return fail_with(conversion.throw_status);
  // Handles count from 1 and the vector from 0. A null handle wraps round to a huge index, which
  // at() refuses with an exception.
  conversion.thrown.push_back(conversion.made.at(reinterpret_cast<size_t>(error) - 1));
  return napi_ok;
}

class FakeHost {
 public:
  FakeHost() {
    node_api.napi_typeof = &fake_typeof;
    node_api.napi_get_last_error_info = &fake_last_error;
    node_api.napi_get_cb_info = &fake_get_cb_info;
    node_api.napi_is_exception_pending = &fake_is_pending;
    node_api.napi_create_string_utf8 = &fake_create_string;
    node_api.napi_create_error = &fake_create_error;
    node_api.napi_throw = &fake_throw;
    // Only the conversion's settings start afresh. fake_status and fake_error keep their values
    // from earlier tests, so a test that calls fake_typeof sets the status itself.
    conversion = Conversion{};
  }
  ~FakeHost() { node_api = saved_; }

 private:
  NodeApiTable saved_ = node_api;
};

char env_storage;
napi_env const kEnv = reinterpret_cast<napi_env>(&env_storage);

// Sends one call through the table with the given status and last-error text, and returns the
// message of the failure that check() throws for it.
std::string failure_text(napi_status status, const char* host_says) {
  fake_status = status;
  fake_error.error_message = host_says;
  napi_valuetype type;
  try {
    check(host::napi_typeof(kEnv, nullptr, &type));
  } catch (const InternalFailure& failure) {
    return failure.text();
  }
  return "no failure";
}

TEST(HostCalls, OkGoesOnAndAPendingExceptionOrAStoppedEnvironmentIsNoFailure) {
  FakeHost host;
  napi_valuetype type;
  for (napi_status status : {napi_ok, napi_pending_exception, napi_cannot_run_js}) {
    fake_status = status;
    const bool ok = status == napi_ok;
    // check_fatal tells by its result what check tells by throwing: for the two statuses that are
    // no failure but still stop the work, one gives false and the other a PendingException.
    EXPECT_EQ(check_fatal(host::napi_typeof(kEnv, nullptr, &type)), ok) << status_name(status);
    if (ok) {
      EXPECT_NO_THROW(check(host::napi_typeof(kEnv, nullptr, &type)));
    } else {
      EXPECT_THROW(check(host::napi_typeof(kEnv, nullptr, &type)), PendingException) << status_name(status);
    }
  }
}

TEST(HostCalls, AFailureNamesTheFunctionAndCarriesTheHostsOwnText) {
  FakeHost host;
  EXPECT_EQ(failure_text(napi_generic_failure, "Unknown failure"),
            "napi_typeof returned napi_generic_failure instead of napi_ok: Unknown failure");
  EXPECT_EQ(failure_text(napi_invalid_arg, nullptr), "napi_typeof returned napi_invalid_arg instead of napi_ok");
  // An empty host text is treated like a null one, so the report does not end in a bare colon.
  EXPECT_EQ(failure_text(napi_invalid_arg, ""), "napi_typeof returned napi_invalid_arg instead of napi_ok");

  // A last error that is not this call's is not quoted.
  fake_status = napi_string_expected;
  fake_error.error_message = "Invalid argument";
  napi_valuetype type;
  // The status is napi_invalid_arg, but the call after it leaves napi_string_expected as the last
  // error. The codes differ, so "Invalid argument" belongs to another call and is left out.
  const HostStatus stale{napi_invalid_arg, kEnv, "napi_typeof"};
  (void)host::napi_typeof(kEnv, nullptr, &type);
  EXPECT_EQ(status_report(stale), "napi_typeof returned napi_invalid_arg instead of napi_ok");

  // Nor is anything before the host's last-error function is bound.
  node_api.napi_get_last_error_info = NodeApiTable{}.napi_get_last_error_info;
  EXPECT_EQ(failure_text(napi_generic_failure, "Unknown failure"),
            "napi_typeof returned napi_generic_failure instead of napi_ok");
}

TEST(HostCallsDeathTest, AFailureWhereNothingCanBeThrownEndsTheProcess) {
  FakeHost host;
  fake_status = napi_generic_failure;
  fake_error.error_message = "Unknown failure";
  napi_valuetype type;
  // The statement runs in a child process, so its end does not stop the other tests. The pattern
  // leaves the source position open.
  EXPECT_DEATH((void)check_fatal(host::napi_typeof(kEnv, nullptr, &type)),
               "fatal error at .*: napi_typeof returned napi_generic_failure instead of napi_ok: Unknown failure\n");
}

// A routine receives nothing but its CallFrame, so the text reaches failing_routine through this
// variable.
std::string failure_text_for_routine;

Result<napi_value> failing_routine(CallFrame&) { fail(std::string(failure_text_for_routine)); }

// Fails a routine with `text` through the call frame, on the fake host.
napi_value run_failing(std::string text) {
  failure_text_for_routine = std::move(text);
  return run_routine(kEnv, nullptr, &failing_routine);
}

// A message longer than the host's longest string is cut further, an eighth
// at a time, at character boundaries, until the host can make it.
TEST(FailureConversion, AMessageTheHostCannotMakeIsCutUntilItCan) {
  FakeHost host;
  for (size_t longest : {size_t{60}, size_t{120}, size_t{1000}}) {
    conversion = Conversion{};
    conversion.longest = longest;
    std::string text;
    // The characters take 702 + 932 = 1634 bytes, more than the largest limit, so each round has
    // to cut. Mixing two-byte and three-byte characters makes a cut likely to land inside one.
    for (int i = 0; i < 700; ++i) text += i % 3 ? "\xC3\xA9" : "\xE2\x82\xAC";  // é and €
    EXPECT_EQ(run_failing(text), nullptr);
    // Stops the test here if nothing was thrown, since the next line takes the first element.
    ASSERT_EQ(conversion.thrown.size(), 1u) << longest;
    const std::string& thrown = conversion.thrown[0];
    EXPECT_LE(thrown.size(), longest);
    // A step of an eighth can overshoot by about that much; the further 8 bytes allow for
    // rounding, character boundaries and the dots. With a limit of 60 this is 52 - 8, so 45 to 60
    // bytes pass.
    EXPECT_GT(thrown.size(), longest * 7 / 8 - 8) << "cut far more than needed";
    EXPECT_TRUE(is_valid_utf8(thrown));
    EXPECT_EQ(thrown.substr(thrown.size() - 3), "...");
    const std::string full = internal_error_message(text);
    // Without its dots, the thrown text must be a plain beginning of the full message.
    EXPECT_EQ(full.compare(0, thrown.size() - 3, thrown, 0, thrown.size() - 3), 0) << "not the start of the message";
  }
  // One the host makes at once is thrown whole.
  conversion = Conversion{};
  EXPECT_EQ(run_failing("it broke"), nullptr);
  EXPECT_EQ(conversion.thrown, std::vector<std::string>{internal_error_message("it broke")});
}

TEST(FailureConversionDeathTest, AHostThatMakesNoMessageAtAllEndsTheProcess) {
  FakeHost host;
  // Cutting gives up before a text fits into ten bytes. The process then ends with the report of
  // the refused string call, not with "it broke".
  conversion.longest = 10;
  EXPECT_DEATH((void)run_failing("it broke"),
               "fatal error at .*: napi_create_string_utf8 returned napi_generic_failure instead of "
               "napi_ok: the fake host says no\n");
}

// An environment that is being stopped refuses the error: the call returns
// to it with nothing, and the process goes on.
TEST(FailureConversion, AnEnvironmentThatCanRunNoJavaScriptGetsNothing) {
  FakeHost host;
  for (napi_status refusal : {napi_pending_exception, napi_cannot_run_js}) {
    // The refusal comes either when the message string is made or only at the throw, after string
    // and error exist. Both ways must end in a null result with nothing recorded as thrown.
    for (bool at_throw : {false, true}) {
      conversion = Conversion{};
      (at_throw ? conversion.throw_status : conversion.create_string) = refusal;
      EXPECT_EQ(run_failing("it broke"), nullptr);
      EXPECT_TRUE(conversion.thrown.empty());
    }
  }
}

TEST(NodeApiTable, StatusNames) {
  EXPECT_EQ(status_name(napi_ok), "napi_ok");
  EXPECT_EQ(status_name(napi_pending_exception), "napi_pending_exception");
  EXPECT_EQ(status_name(napi_cannot_run_js), "napi_cannot_run_js");
}

}  // namespace
}  // namespace velmoor
