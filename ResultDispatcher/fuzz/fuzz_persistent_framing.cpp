// The persistent TCP trigger's message framing across reads: the input goes
// to a freshly started trigger over loopback in pieces cut where the first
// bytes choose, then the client half-closes. Whatever the cut, the messages
// the handler gets and the replies must be those the whole input gives: a
// plain split at the delimiter (one CR before it dropped, empty ones
// skipped), each message answered, each one whose payload exceeds the size
// limit (the delimiter not counted) refused with one error reply and never
// handed over, the unterminated rest refused too once it must exceed the
// limit, all before the connection closes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_persistent_reckoning.h"
#include "fuzz_quiet_logs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  const char* delims[] = {"\n", "\r\n", "##", "\x03"};
  const std::string delim = delims[data[0] % 4];
  // Mostly a small limit, so that refusals happen; else the default 1 MiB.
  const size_t limit = data[3] < 0xC0 ? 1 + data[3] % 64 : 1048576;
  const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);
  fuzzrd::Expected want = fuzzrd::Split(input, delim, limit);
  if (want.messages.size() > 32) return 0;  // more would meet the executor's queue limit

  static const bool registered = fuzzrd::RegisterMarkCodec(
      "fuzz_mark", [] { return std::string("+"); }, "!");
  (void)registered;
  fuzzrd::CollectingTrigger trigger;  // fresh per input
  if (!trigger.Start("fuzz_mark", delim, limit)) return 0;
  bool closed = false, reached = false;
  std::string replies = rdfuzz::Exchange(trigger.port(), input,
                                         rdfuzz::Cuts(1 + (data[0] >> 2) % 8, data[1] | (data[2] << 8), input.size()),
                                         &closed, 5000, &reached);
  trigger.Stop();
  if (!reached) return 0;  // a busy machine refused the connection
  // Served and refused replies may pass each other: compare them sorted.
  std::sort(replies.begin(), replies.end());
  if (!closed || replies != want.replies) __builtin_trap();
  if (trigger.Messages() != want.messages) __builtin_trap();
  return 0;
}
