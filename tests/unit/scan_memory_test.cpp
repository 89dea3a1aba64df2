// How much heap the answer scans take beyond the answer itself, counted by this program's own
// operator new: a scan keeps no tree and copies no token, whatever the answer's shape, so what it
// takes is bounded by the strings it reads. Counted rather than timed or limited, so the verdict
// is the same on every machine and under the sanitizers (which cannot run under an address-space
// limit).

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "dns_sync/edit_scan.hpp"
#include "dns_sync/record_scan.hpp"
#include "failure_of.hpp"

namespace {

struct HeapCount {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};
};

HeapCount& heap() {
  static HeapCount count;
  return count;
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);  // NOLINT(*-no-malloc,*-owning-memory)
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t live = heap().live += malloc_usable_size(block);
  std::size_t peak = heap().peak;
  while (live > peak && !heap().peak.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  heap().live -= malloc_usable_size(block);
  std::free(block);  // NOLINT(*-no-malloc,*-owning-memory)
}

}  // namespace

// NOLINTBEGIN(cert-dcl58-cpp,misc-new-delete-overloads): the replaceable global allocation
// functions, all of them that std::string, std::vector and std::map call.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { release(block); }
// NOLINTEND(cert-dcl58-cpp,misc-new-delete-overloads)

namespace addrsync {
namespace {

constexpr std::size_t kSize = std::size_t{4} << 20U;  // the bulk of each answer
constexpr std::size_t kSmall = std::size_t{64}
                               << 10U;  // what a scan may take besides what it keeps

// The heap `action` takes at its highest, beyond what was taken before it.
template <typename Action>
std::size_t peakOf(Action&& action) {
  const std::size_t before = heap().live;
  heap().peak = before;
  action();
  return heap().peak - before;
}

// An answer: `head`, `unit` over and over for kSize bytes, `tail`.
struct Shape {
  std::string head;
  std::string_view unit;
  std::string_view tail;
};

std::string answerOf(const Shape& shape) {
  std::string text = shape.head;
  text.reserve(shape.head.size() + kSize + shape.tail.size());
  while (text.size() < shape.head.size() + kSize) text += shape.unit;
  return text += shape.tail;
}

// A retrieve answer up to inside its first record, followed by `more`.
std::string listing(std::string_view more) {
  return R"({"status":"SUCCESS","records":[{"id":"1","name":"www.example.com","type":"A",)"
         R"("content":"5.6.7.8","ttl":"600")" +
         std::string(more);
}

std::string scanRetrieve(const std::string& answer) {
  return failureOf(
      [&] { return scanRetrieveAnswer(answer, {.domain = "example.com", .serverIp = "1.2.3.4"}); });
}

TEST(ScanMemory, RetrieveScanTakesNoTreeAndCopiesNoTokenItDoesNotRead) {
  const std::string accepted = "(no failure)";
  const std::string controlByte =
      "[json.exception.parse_error.101] parse error at line 1, column " +
      std::to_string(listing(R"(,"notes":")").size() + kSize + 1) +
      ": syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
      "be escaped to \\u0001";
  const std::pair<Shape, std::string> cases[] = {
      // (answer, the scan's verdict)
      {{listing("}"), R"(,{"type":"A","content":"1.2.3.4"})", "]}"}, accepted},
      {{listing(R"(,"notes":")"), "a", R"("}]})"}, accepted},
      {{listing(R"(,"notes":")"), "a", "\x01\"}]}"}, controlByte},
      {{listing(R"(,"notes":1)"), "1", "}]}"},
       "[json.exception.out_of_range.406] number overflow parsing"},
      {{listing(R"(,"notes":0.)"), "1", "}]}"}, accepted},
      {{listing(R"(,"notes":[[])"), ",[]", "]}]}"}, accepted},
      {{listing(R"(,"notes":[{})"), R"(,{"id":"2"})", "]}]}"}, accepted},
  };
  for (const auto& [shape, verdict] : cases) {
    const std::string answer = answerOf(shape);
    std::string scanned;
    EXPECT_LE(peakOf([&] { scanned = scanRetrieve(answer); }), kSmall) << shape.head;
    EXPECT_EQ(scanned, verdict) << shape.head;
  }
  // Nesting costs one bit a level.
  const std::string deep = "[" + std::string(kSize, '[') + std::string(kSize, ']') + "]";
  EXPECT_LE(peakOf([&] { (void)scanRetrieve(deep); }), kSize / 8 * 2 + kSmall);
}

TEST(ScanMemory, ScansKeepTheStringsTheyReadOnceEach) {
  const std::string message =
      answerOf({.head = R"({"status":"ERROR","message":")", .unit = "a", .tail = R"("})"});
  RetrieveAnswer retrieve;
  EXPECT_LE(peakOf([&] {
              retrieve =
                  scanRetrieveAnswer(message, {.domain = "example.com", .serverIp = "1.2.3.4"});
            }),
            kSize + kSmall);
  EXPECT_EQ(retrieve.message->size(), kSize);
  EditAnswer edit;
  EXPECT_LE(peakOf([&] { edit = scanEditAnswer(message); }), kSize + kSmall);
  EXPECT_EQ(edit.message->size(), kSize);
  // Room for what is left of a string is taken once, not doubled as it grows.
  const std::string accented =
      answerOf({.head = R"({"status":"ERROR","message":"\n)", .unit = "\u00e9", .tail = R"("})"});
  EXPECT_LE(peakOf([&] { edit = scanEditAnswer(accented); }), kSize + kSmall);
  EXPECT_EQ(edit.message->size(), kSize + 1);
  // Of an edit that succeeded, not even the message.
  const std::string done =
      answerOf({.head = R"({"message":")", .unit = "a", .tail = R"(","status":"SUCCESS"})"});
  EXPECT_LE(peakOf([&] { edit = scanEditAnswer(done); }), kSmall);
  EXPECT_EQ(edit.status, "SUCCESS");
}

TEST(ScanMemory, EditScanTakesNoTreeWhateverTheAnswerHolds) {
  const Shape cases[] = {
      {R"({"status":"SUCCESS","trace":[0)", ",0", "]}"},
      {R"({"status":"SUCCESS","trace":[[])", ",[]", "]}"},
      {R"({"status":"SUCCESS","trace":[{})", R"(,{"a":1})", "]}"},
      {R"({"status":"SUCCESS","trace":")", "a", R"("})"},
      {R"({"status":"SUCCESS","trace":1)", "9", "}"},
      {R"({"status":"SUCCESS","trace":")", "a", "\x01\"}"},
  };
  for (const Shape& shape : cases) {
    const std::string answer = answerOf(shape);
    EditAnswer edit;
    EXPECT_LE(peakOf([&] { edit = scanEditAnswer(answer); }), kSmall) << shape.head;
  }
  const std::string deep =
      R"({"status":"ERROR","trace":)" + std::string(kSize, '[') + std::string(kSize, ']') + "}";
  EditAnswer edit;
  EXPECT_LE(peakOf([&] { edit = scanEditAnswer(deep); }), kSize / 8 * 2 + kSmall);
  EXPECT_EQ(edit.status, "ERROR");
}

}  // namespace
}  // namespace addrsync
