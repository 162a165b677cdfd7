// HTTP heads through the event loop's parser: the parsed parts must lie
// inside the input, headers are looked up, percent-decoding stays in bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mongoose.h"

namespace {

bool Inside(const mg_str& s, const char* base, size_t len) {
  if (s.len == 0) return true;
  return s.buf >= base && s.buf + s.len <= base + len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy without a terminator, so reading past the end is caught.
  std::vector<char> text(data, data + size);
  const char* base = text.empty() ? nullptr : text.data();
  mg_http_message hm{};
  const int n = mg_http_parse(base, size, &hm);
  if (n > 0) {
    if (static_cast<size_t>(n) > size) __builtin_trap();
    // The body may announce more bytes than have arrived; the head may not.
    if (!Inside(hm.method, base, size) || !Inside(hm.uri, base, size) || !Inside(hm.query, base, size) ||
        !Inside(hm.proto, base, size) || !Inside(hm.head, base, size))
      __builtin_trap();
    mg_http_get_header(&hm, "Content-Length");
    mg_http_get_header(&hm, "Transfer-Encoding");
    mg_http_status(&hm);
    std::vector<char> out(hm.uri.len + 1);
    mg_url_decode(hm.uri.buf, hm.uri.len, out.data(), out.size(), 1);
  }
  return 0;
}
