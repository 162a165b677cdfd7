// The Brisel camera's answers to a firmware upgrade, as the device interface
// reads them when a host sets the firmware name (SetStringValue, which
// streams the file on the command channel): the answer to the upgrade's
// code, to the length word and to the file. A fresh fake camera, interface
// and file per input.
// Input: byte 0: bit 0 the file ends in ".zip" (else ".bin"), bits 1-7 the
// file's length less one; that many bytes of file (cut at the input's end;
// never empty, or the camera's last two answers, sent with nothing to wait
// for between them, could reach the host as one); then the
// camera's answers as turns of [u16 little-endian length][bytes] (an answer
// is cut to 1023 bytes, so that the host reads it in one receive; an empty
// one: the camera hangs up instead; a missing one is the success state "0",
// as a hang-up costs the host's link probe a second).
// Checks: the upgrade succeeds exactly when all three answers are the
// success state (the text up to the first zero byte is "0"); at the first
// answer that is not, it fails with the device's error and the camera's text
// as the last error, or, where the camera hung up, with a network error;
// once the first two answers were taken, the camera received exactly the
// file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brisel_wire.h"
#include "fuzz_brisel_fake.h"
#include "fuzz_seeds.h"
#include "fuzz_tcp_camera.h"
#include "ov_fuzz_tmp.h"

namespace {

namespace bw = ovwire::brisel;

constexpr size_t kAnswerMost = bw::kReplyMax - 1;

[[noreturn]] void Fail(const char* what, int rc) {
  std::fprintf(stderr, "%s (result %d)\n", what, rc);
  std::abort();
}

std::string TextOf(const std::string& answer) { return answer.substr(0, answer.find('\0')); }

std::vector<fuzzcam::Seed> seeds() {
  auto head = [](bool zip, const std::string& file) {
    return std::string(1, static_cast<char>(zip | (file.size() - 1) << 1)) + file;
  };
  const std::string ok = fuzzcam::Framed("0");
  return {
      {"accepted_bin", head(false, "firmware bytes") + ok + ok + ok},
      {"accepted_zip_zero_tail", head(true, "PK\x03\x04zz") + ok + fuzzcam::Framed(std::string("0\0xyz", 5)) + ok},
      {"refused_at_code", head(false, "abc") + fuzzcam::Framed("busy")},
      {"refused_length", head(false, "abc") + ok + fuzzcam::Framed("too large")},
      {"refused_after_file", head(false, "abc") + ok + ok + fuzzcam::Framed("md5 error")},
      {"hang_up_after_file", head(false, "abc") + ok + ok + fuzzcam::Framed("")},
      {"one_byte_file", head(false, "x") + ok + ok + ok},
      {"empty_answer", head(true, "x") + ok + fuzzcam::Framed("")},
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
  const bool zip = data[0] & 1;
  const size_t length = std::min<size_t>((data[0] >> 1) + 1, size - 1);
  const std::string file(reinterpret_cast<const char*>(data) + 1, length);
  std::vector<std::string> answers = fuzzcam::Turns(data + 1 + length, size - 1 - length);
  for (std::string& a : answers)
    if (a.size() > kAnswerMost) a.resize(kAnswerMost);
  while (answers.size() < 3) answers.push_back("0");
  const std::string path = ov_fuzz::FreshDir("firmware") + (zip ? "/update.zip" : "/update.bin");
  std::ofstream(path, std::ios::binary) << file;

  std::unique_ptr<ovemu::BriselFake> fake = fuzzcam::StartBriselFake("{}");
  if (!fake) Fail("the fake camera could not start", 0);
  fake->SetFirmwareAnswers(answers);
  int rc;
  std::string error;
  {
    ZTAPI::InterfaceBrisel dev;
    if (fuzzcam::OpenBrisel(dev, *fake) != OV_SUCCESS) Fail("the open failed", 0);
    rc = dev.SetStringValue(OV_STRING_FIRMWARE_NAME, path.c_str());
    error = dev.GetLastError();
    fuzzcam::CloseBrisel(dev, *fake);
  }
  std::remove(path.c_str());

  // The reference: each step takes the next answer.
  int want = OV_SUCCESS;
  size_t step = 0;
  for (; step < 3; ++step) {
    if (answers[step].empty()) {
      want = OV_E_NETWORK_ERROR;
      break;
    }
    if (TextOf(answers[step]) != "0") {
      want = OV_E_DEVICE_ERROR;
      break;
    }
  }
  if (rc != want) Fail("the upgrade's result is not what the answers say", rc);
  if (want == OV_E_DEVICE_ERROR && !TextOf(answers[step]).empty() && error != TextOf(answers[step]))
    Fail("the last error is not the camera's text", rc);
  if (step >= 2) {
    const std::vector<uint8_t> got = fake->Firmware();
    if (std::string(got.begin(), got.end()) != file) Fail("the camera did not receive the file", rc);
  }
  return 0;
}
