// Log bridge: forwards facade records to the Python logger named after the record's target.
//
// Per target, the bridge caches the Python logger and the level filter the logger had when
// the target's first admitted record arrived; records the cached filter rejects are dropped
// without taking the interpreter lock. Entries are never reset, so a logger made more verbose
// later still drops what its first filter rejected.
#include "glue/log_bridge.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "glue/ref.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace dvr::py {
namespace {

using log::Level;
using log::LevelFilter;

constexpr int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
  }
  return 0;
}

struct Entry {
  PyObject* logger;  // strong reference, kept for the process
  LevelFilter filter;
};
struct TargetHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Cache = std::unordered_map<std::string, Entry, TargetHash, std::equal_to<>>;

class PythonLogger final : public log::Logger {
 public:
  explicit PythonLogger(Ref logging) : logging_(std::move(logging)) {}
  ~PythonLogger() noexcept override {}  // never runs: the logger is kept for the process

  bool enabled(Level level, std::string_view target) const override {
    if (!log::admits(kTopFilter, level)) return false;
    const Entry* e = lookup(target);
    return e == nullptr || log::admits(e->filter, level);
  }

  void log(const log::Record& record) override {
    if (!enabled(record.level, record.target)) return;
    Gil gil;
    if (!gil.acquired()) return;  // the interpreter is exiting
    // The emitting thread's pending exception is set aside and restored exactly afterwards.
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    call_watched([&] { forward(record); });
    PyErr_Restore(saved_type, saved_value, saved_tb);
  }

  void flush() override {}

 private:
  static constexpr LevelFilter kTopFilter = LevelFilter::Debug;

  const Entry* lookup(std::string_view target) const {
    const Cache* cache = cache_.load(std::memory_order_acquire);
    if (cache == nullptr) return nullptr;
    auto it = cache->find(target);
    return it == cache->end() ? nullptr : &it->second;
  }

  // Copy-on-write insert: readers never lock; every snapshot is kept, since readers may hold
  // pointers into it (one per target at most, so a handful in all).
  void insert(std::string_view target, Entry entry) {
    check_may_wait("the log bridge's cache lock");
    std::lock_guard lock(write_mutex_);
    const Cache* current = cache_.load(std::memory_order_acquire);
    if (current != nullptr && current->contains(target)) {
      Py_DECREF(entry.logger);  // another thread cached this target first
      return;
    }
    auto* next = current ? new Cache(*current) : new Cache();
    next->emplace(std::string(target), entry);
    cache_.store(next, std::memory_order_release);
  }

  // Called with the interpreter lock held and no exception pending.
  void forward(const log::Record& record) {
    std::string name(record.target);
    for (size_t pos = 0; (pos = name.find("::", pos)) != std::string::npos;) name.replace(pos, 2, ".");

    const Entry* cached = lookup(record.target);
    Ref logger = cached ? Ref::borrow(cached->logger)
                        : Ref::steal(call_watched([&] { return PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()); }));
    if (!logger) return report_failure(nullptr);

    const int level = python_level(record.level);
    Ref is_enabled = Ref::steal(call_watched([&] { return PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level); }));
    if (!is_enabled) return report_failure(logger.get());
    int truth = PyObject_IsTrue(is_enabled.get());
    if (truth < 0) return report_failure(logger.get());
    if (truth == 1 && !emit(logger.get(), name, level, record)) return report_failure(logger.get());

    if (cached == nullptr) insert(record.target, Entry{logger.release(), probe_filter(name)});
  }

  bool emit(PyObject* logger, const std::string& name, int level, const log::Record& record) {
    Ref py_name = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref py_level = Ref::steal(PyLong_FromLong(level));
    Ref path = record.file ? Ref::steal(PyUnicode_FromString(record.file)) : Ref::borrow(Py_None);
    Ref line = Ref::steal(PyLong_FromUnsignedLong(record.line.value_or(0)));
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
    Ref args = Ref::steal(PyTuple_New(0));
    if (!py_name || !py_level || !path || !line || !msg || !args) return false;
    Ref make = Ref::steal(PyObject_GetAttrString(logger, "makeRecord"));
    if (!make) return false;
    Ref py_record = Ref::steal(call_watched([&] {
      return PyObject_CallFunctionObjArgs(make.get(), py_name.get(), py_level.get(), path.get(), line.get(), msg.get(),
                                          args.get(), Py_None, nullptr);
    }));
    if (!py_record) return false;
    // The handlers run here: they write, letting go of the lock, and may block.
    Ref handled = Ref::steal(call_watched([&] { return PyObject_CallMethod(logger, "handle", "O", py_record.get()); }));
    return static_cast<bool>(handled);
  }

  // The first level (trace, debug, info, warn, error) the logger is enabled for gives the
  // filter; none gives off. A failing probe admits everything.
  LevelFilter probe_filter(const std::string& name) {
    Ref logger = Ref::steal(call_watched([&] { return PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()); }));
    static constexpr std::pair<int, LevelFilter> probes[] = {
        {5, LevelFilter::Trace}, {10, LevelFilter::Debug}, {20, LevelFilter::Info},
        {30, LevelFilter::Warn}, {40, LevelFilter::Error}};
    if (!logger) {
      report_failure(nullptr);
      return LevelFilter::Trace;
    }
    for (auto [level, filter] : probes) {
      Ref answer = Ref::steal(call_watched([&] { return PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level); }));
      int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
      if (truth < 0) {
        report_failure(logger.get());
        return LevelFilter::Trace;
      }
      if (truth == 1) return filter;
    }
    return LevelFilter::Off;
  }

  // A failed logging call is reported through sys.unraisablehook instead of being left as
  // the emitting thread's pending exception (where a later successful return of a
  // synchronous call would turn it into a SystemError). An interrupt (SystemExit,
  // KeyboardInterrupt) raised on a program thread during one of the module's calls is held and
  // raised from that call when it returns, as from a plain logging call; the record is lost.
  static void report_failure(PyObject* context) {
    if (!PyErr_Occurred() || HeldInterrupt::take_pending()) return;
    call_watched([&] { PyErr_WriteUnraisable(context); });
  }

  Ref logging_;
  std::atomic<const Cache*> cache_{nullptr};
  std::mutex write_mutex_;
};

}  // namespace

void install_log_bridge() {
  Gil gil;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    Ref exc = fetch_exception();
    panic("Failed to initialize python logging: " + (exc ? exception_text(exc.get()) : std::string()));
  }
  if (!log::set_logger(std::make_unique<PythonLogger>(std::move(logging)))) panic(std::string(log::kSetLoggerError));
  log::set_max_level(LevelFilter::Debug);
}

}  // namespace dvr::py
