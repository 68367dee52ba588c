// Forced unwinds: rethrown wherever they are caught, and the threads they end marked.
#include "utils/forced_unwind.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include "utils/own_thread.hpp"

namespace dvr {

namespace {

// Set once a forced unwind has passed one of our frames on this thread.
thread_local bool being_ended = false;

}  // namespace

// no_sanitize("null"): a forced unwind carries no C++ object, so the ABI binds the reference
// of its handler below to null; nothing reads it, but UBSan reports the binding.
__attribute__((no_sanitize("null"))) void rethrow_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    note_thread_being_ended();
    throw;
  } catch (...) {
  }
}

bool thread_being_ended() { return being_ended; }

void note_thread_being_ended() {
  being_ended = true;
  if (OwnThread::current_life() == nullptr) return;
  // One of the library's own threads is never unwound: its stack holds coroutine frames, and a
  // coroutine's body catches every exception for its promise (asio's awaitable keeps it for
  // the awaiting frame), which would swallow the unwind and abort the process ("exception not
  // rethrown"). It stays where the interpreter stopped it, holding no lock of ours (none is
  // held around a call into Python), until the process ends, as later CPythons leave such
  // threads themselves.
  for (;;) ::pause();
}

}  // namespace dvr
