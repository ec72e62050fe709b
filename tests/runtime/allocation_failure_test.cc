#include "runtime/allocation_failure.h"

#include <new>
#include <stdexcept>

#include "io/held_output.h"
#include "io/sequential_file.h"
#include "support/diagnostics.h"
#include "support/unit_files.h"
#include "runtime/open_units.h"

namespace varnel {
namespace {

using testing::Bytes;
using testing::filled;
using testing::framed;
using testing::runInChild;

class AllocationFailureTest : public testing::UnitFileTest {};

// Out of a noexcept function the exception goes to std::terminate as in the
// run, whatever the child's own frames would do with it.
template <typename E>
[[gnu::noinline]] void throwIt(const E& e) {
  throw e;
}
template <typename E>
void escape(const E& e) noexcept {
  throwIt(e);
}

// A std::bad_alloc that nothing catches ends the run like a failing new:
// message 41, and the held record still reaches its file.
TEST_F(AllocationFailureTest, UncaughtBadAllocEndsWith41AndWritesTheHeldRecords) {
  const std::string path = attach(34, {});
  const Bytes body = filled(32, 5);
  testing::expectDiagnostic(
      runInChild([&] {
        registerOpenUnits({closeAllUnits, isRecordUnitFile});
        installAllocationFailureHandlers();
        OpenAttributes a;
        a.access = Access::Append;
        UnitConnection& c = openUnit(34, a);
        holdOutput(c, 4096);
        writeRecordBody<32>(c, body.data());
        escape(std::bad_alloc());
      }),
      41, "insufficient virtual memory");
  EXPECT_EQ(contents(path), framed(body));
}

TEST_F(AllocationFailureTest, TheNewHandlerEndsWith41) {
  testing::expectDiagnostic(runInChild([] {
                              installAllocationFailureHandlers();
                              std::get_new_handler()();
                            }),
                            41, "insufficient virtual memory");
}

// Any other exception that escapes is a fault of the run: it still aborts.
TEST_F(AllocationFailureTest, OtherUncaughtExceptionsStillAbort) {
  const testing::RunResult r = runInChild([] {
    installAllocationFailureHandlers();
    escape(std::logic_error("unexpected"));
  });
  EXPECT_EQ(r.termSignal, SIGABRT);
  EXPECT_NE(r.err.find("unexpected"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varnel
