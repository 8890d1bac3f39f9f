// Runs inside `simhost run`: the kit's event log, which the stand-in libvirt reads in the daemon's
// process on every delivery, costs each reader what was appended since its last read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/state.h"

namespace {

// The largest single allocation made while armed: what a read holds at once.
std::atomic<bool> gArmed{false};
std::atomic<size_t> gLargest{0};

}  // namespace

void* operator new(size_t size) {
    if (gArmed.load() && size > gLargest.load()) {
        gLargest = size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// gcc takes free() inside a replaced operator delete for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

void operator delete(void* p, size_t) noexcept {
    ::operator delete(p);
}

namespace simhost::test {
namespace {

const std::string kEventsPath = std::string(kStateDir) + "/events";

EventRecord Event(const std::string& name, unsigned id, int event, int detail) {
    return {"5f0c3d2e-8a41-4b7e-9c6d-" + std::to_string(100000000000ULL + id), name, id, event, detail};
}

TEST(EventLog, AReadAfterALongHistoryHoldsOnlyWhatIsNew) {
    // About 1.3 MB: the history a host has after a few thousand VMs started and stopped.
    for (unsigned id = 1; id <= 20000; ++id) {
        AppendEvent(Event("cycle", id, id % 2 == 0 ? 5 : 2, 0));
    }
    size_t offset = EventsEnd();
    AppendEvent(Event("new", 20001, 2, 0));
    gLargest = 0;
    gArmed = true;
    const std::vector<EventRecord> events = ReadEvents(offset);
    gArmed = false;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "new");
    EXPECT_EQ(events[0].id, 20001u);
    EXPECT_EQ(offset, EventsEnd());
    EXPECT_LT(gLargest.load(), 64u * 1024) << "a read of one new event allocated a block the size of the history";
}

TEST(EventLog, AnUnfinishedLineWaitsForTheNextRead) {
    AppendEvent(Event("first", 1, 2, 0));
    const size_t firstEnd = EventsEnd();
    std::ofstream(kEventsPath, std::ios::app) << "5f0c3d2e-8a41-4b7e-9c6d-100000000002 second 2 5";
    size_t offset = 0;
    std::vector<EventRecord> events = ReadEvents(offset);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "first");
    EXPECT_EQ(offset, firstEnd) << "the offset stops before the unfinished line";

    std::ofstream(kEventsPath, std::ios::app) << " 1\n";
    events = ReadEvents(offset);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "second");
    EXPECT_EQ(events[0].event, 5);
    EXPECT_EQ(events[0].detail, 1);
    EXPECT_EQ(offset, EventsEnd());
    EXPECT_TRUE(ReadEvents(offset).empty());
}

}  // namespace
}  // namespace simhost::test
