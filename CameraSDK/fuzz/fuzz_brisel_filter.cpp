// The Brisel camera's filter document (the JSON text it answers for the
// inner filter parameters) as the device interface reads it at the open and
// edits it when a host sets a filter value: SetIntValue of the filter mode
// and the three module levels, SetFloatValue of the simple filter level. A
// fresh fake camera and a fresh interface per input.
// Input: two bytes little-endian n, n bytes of the camera's filter text, then
// up to 8 settings of 5 bytes each: which (byte % 5: mode, smooth, noise,
// fill, simple level) and the value's 4 bytes (little-endian int, or the
// float's bits).
// Checks: the filter entries the open made hold the document's values; a
// setting taken is within the entry's range, the camera received the new
// document whole (its block holds exactly the text the interface keeps),
// and that document is the old one with that one value set in its place
// (inside "filter_module" or "filter_simple" when the document has that
// object, else at the top); a setting refused sends nothing and changes
// nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brisel_wire.h"
#include "fuzz_brisel_fake.h"
#include "fuzz_seeds.h"

namespace {

using nlohmann::json;
namespace bw = ovwire::brisel;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Setting {
  int id;
  const char* group;  // the object the value lives in, when the document has it
  const char* key;
  bool is_float;
};
const Setting kSettings[] = {{OV_INT_FILTER_MODE, nullptr, "filter_mode", false},
                             {OV_INT_FILTER_SMOOTH_LEVEL, "filter_module", "smooth_level", false},
                             {OV_INT_FILTER_NOISE_LEVEL, "filter_module", "noise_level", false},
                             {OV_INT_FILTER_FILL_LEVEL, "filter_module", "fill_level", false},
                             {OV_FLOAT_FILTER_LEVEL, "filter_simple", "filter_level", true}};

// The document with the setting's value put in its place; false when the
// group is there but not an object.
bool Edited(json doc, const Setting& s, const json& value, json& out) {
  json* slot = &doc;
  if (s.group && doc.contains(s.group)) {
    slot = &doc[s.group];
    if (!slot->is_object()) return false;
  }
  (*slot)[s.key] = value;
  out = std::move(doc);
  return true;
}

// A filter block received by the camera: the text, then zero bytes.
bool BlockHolds(const std::vector<uint8_t>& block, const std::string& text) {
  if (block.size() != bw::kCapabilityBlock || text.size() > block.size()) return false;
  if (std::memcmp(block.data(), text.data(), text.size()) != 0) return false;
  for (size_t i = text.size(); i < block.size(); ++i)
    if (block[i] != 0) return false;
  return true;
}

size_t FilterBlocksSent(ovemu::BriselFake& fake) {
  size_t n = 0;
  for (int c : fake.Codes()) n += c == OV_STRING_FILTER_PARAMS;
  return n;
}

// The open made an entry for each value the document has, with its value.
void CheckEntries(ZTAPI::InterfaceBrisel& dev, const json& doc) {
  if (!doc.is_object()) return;
  for (const Setting& s : kSettings) {
    const json& holder = s.group && doc.contains(s.group) ? doc.at(s.group) : doc;
    if (!holder.is_object() || !holder.contains(s.key) || !holder.at(s.key).is_number()) continue;
    const double v = holder.at(s.key).get<double>();
    if (s.is_float) {
      auto it = dev.m_float_cap.find(s.id);
      if (std::fabs(v) <= 3.4e38 && it != dev.m_float_cap.end() && it->second.cur_value != static_cast<float>(v))
        Fail("filter level entry is not the document's");
    } else {
      auto it = dev.m_int_cap.find(s.id);
      if (v >= INT32_MIN && v <= INT32_MAX && it != dev.m_int_cap.end() &&
          it->second.cur_value != static_cast<int32_t>(v))
        Fail("filter entry is not the document's");
    }
  }
}

void Apply(ZTAPI::InterfaceBrisel& dev, ovemu::BriselFake& fake, const Setting& s, uint32_t bits) {
  const std::string before = dev.FilterJson();
  const size_t sent_before = FilterBlocksSent(fake);
  int rc;
  json value;
  float lo, hi, f = 0;
  int32_t i = static_cast<int32_t>(bits);
  if (s.is_float) {
    std::memcpy(&f, &bits, 4);
    auto it = dev.m_float_cap.find(s.id);
    lo = it == dev.m_float_cap.end() ? NAN : it->second.min_value;
    hi = it == dev.m_float_cap.end() ? NAN : it->second.max_value;
    rc = dev.SetFloatValue(s.id, f);
    value = f;
  } else {
    auto it = dev.m_int_cap.find(s.id);
    lo = it == dev.m_int_cap.end() ? NAN : static_cast<float>(it->second.min_value);
    hi = it == dev.m_int_cap.end() ? NAN : static_cast<float>(it->second.max_value);
    rc = dev.SetIntValue(s.id, i);
    value = i;
  }
  const std::string after = dev.FilterJson();
  if (rc != OV_SUCCESS) {
    if (after != before) Fail("a refused setting changed the document");
    if (FilterBlocksSent(fake) != sent_before) Fail("a refused setting was sent");
    return;
  }
  const double v = s.is_float ? double(f) : double(i);
  if (!(v >= lo && v <= hi)) Fail("a value outside the entry's range was taken");
  if (!BlockHolds(fake.Block(OV_STRING_FILTER_PARAMS), after)) Fail("the camera did not receive the kept document");
  json want;
  if (!Edited(json::parse(before), s, value, want) || json::parse(after) != want)
    Fail("the document sent is not the old one with the value set");
  if (s.is_float) {
    if (dev.m_float_cap[s.id].cur_value != f) Fail("the entry does not hold the value taken");
  } else if (dev.m_int_cap[s.id].cur_value != i) {
    Fail("the entry does not hold the value taken");
  }
}

std::vector<fuzzcam::Seed> seeds() {
  auto setting = [](int which, uint32_t bits) {
    return std::string{char(which), char(bits), char(bits >> 8), char(bits >> 16), char(bits >> 24)};
  };
  auto fbits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  auto input = [](const std::string& text) { return fuzzcam::Framed(text); };
  const std::string nested = R"({"filter_mode":2,"filter_module":{"smooth_level":1,"noise_level":0,"fill_level":3},)"
                             R"("filter_simple":{"filter_level":0.5}})";
  return {
      {"nested_levels", input(nested) + setting(1, 2) + setting(2, 3) + setting(3, 0) + setting(1, 7)},
      {"simple_level", input(nested) + setting(0, 1) + setting(4, fbits(0.25f)) + setting(4, fbits(1.5f))},
      {"flat_document", input(R"({"filter_mode":1,"smooth_level":2,"filter_level":1})") + setting(4, fbits(0.f)) +
                            setting(0, 2) + setting(1, 1)},
      {"module_not_object", input(R"({"filter_mode":2,"filter_module":7,"smooth_level":1})") + setting(1, 1)},
      {"not_an_object", input("[1,2]") + setting(0, 2)},
      {"broken_text", input("{\"filter_mode\":2,") + setting(0, 1)},
      {"nan_level", input(nested) + setting(0, 1) + setting(4, 0x7fc00000u)},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 2) return 0;
  const size_t n = std::min<size_t>(data[0] | size_t(data[1]) << 8, size - 2);
  const std::string text(reinterpret_cast<const char*>(data) + 2, n);
  std::unique_ptr<ovemu::BriselFake> fake = fuzzcam::StartBriselFake(text);
  if (!fake) Fail("the fake camera could not start");
  {
    ZTAPI::InterfaceBrisel dev;
    if (fuzzcam::OpenBrisel(dev, *fake) != OV_SUCCESS || !dev.IsOpened()) Fail("the open failed");
    // What the interface keeps is the camera's text up to its first zero
    // byte, within the block.
    const std::string kept = text.substr(0, std::min(text.find('\0'), bw::kCapabilityBlock));
    if (dev.FilterJson() != kept) Fail("the kept document is not the camera's text");
    CheckEntries(dev, json::parse(kept, nullptr, false));
    size_t at = 2 + n;
    for (int k = 0; k < 8 && at + 5 <= size; ++k, at += 5) {
      const uint32_t bits = uint32_t(data[at + 1]) | uint32_t(data[at + 2]) << 8 | uint32_t(data[at + 3]) << 16 |
                            uint32_t(data[at + 4]) << 24;
      Apply(dev, *fake, kSettings[data[at] % 5], bits);
    }
    fuzzcam::CloseBrisel(dev, *fake);
  }
  return 0;
}
