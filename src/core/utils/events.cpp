// The process-wide subscriber slot and the per-thread span stack.
#include "utils/events.hpp"

#include <atomic>

namespace dvr::events {
namespace {

std::atomic<Subscriber*> global{nullptr};  // set once, never freed
thread_local std::vector<SpanData> span_stack;

}  // namespace

bool set_global_default(std::unique_ptr<Subscriber> subscriber) {
  Subscriber* expected = nullptr;
  // Release ordering publishes the finished subscriber to the acquire loads below; a losing call
  // leaves ownership with the unique_ptr, which destroys the rejected subscriber.
  if (!global.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  subscriber.release();
  return true;
}

bool has_global_default() { return global.load(std::memory_order_acquire) != nullptr; }

bool enabled(log::Level level) {
  Subscriber* s = global.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level);
}

void emit(Event event) {
  Subscriber* s = global.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(event.level)) return;
  // The spans are a view of this thread's live stack, so a subscriber must copy what it keeps.
  s->on_event(event, span_stack);
}

SpanGuard::SpanGuard(std::string name, std::vector<Field> fields) {
  span_stack.push_back(SpanData{std::move(name), std::move(fields)});
}

// Pops whichever span is last, so guards must end in reverse order, on the thread that made them.
SpanGuard::~SpanGuard() { span_stack.pop_back(); }

}  // namespace dvr::events
