// AppleSingle programs: parseAppleSingle on the input as a whole file. What
// it extracts comes from inside the file; a refusal has one message and
// leaves the result as it was.

#include "FuzzSupport.h"
#include "frontend/AppleSingle.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::vector<u8> file(data, data + size);
  qelp::AppleSingleFile out;
  out.realName = "untouched";
  out.fileType = 0x1234;
  std::string error;
  if (!qelp::parseAppleSingle(file, out, error)) {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos, "a refusal is one line");
    FUZZ_CHECK(out.realName == "untouched" && out.fileType == 0x1234 && out.dataFork.empty(),
               "a refusal leaves the result alone");
    return 0;
  }
  FUZZ_CHECK(error.empty(), "success leaves no error");
  FUZZ_CHECK(qelp::isAppleSingle(data, size), "what parses is recognised");
  FUZZ_CHECK(out.dataFork.size() + out.resourceFork.size() + out.realName.size() <= size,
             "the extracted entries come from the file and do not overlap");
  return 0;
}
