#pragma once
// Test profiles made with Little CMS at test time, so that no profile file
// has to be shipped.
#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace psdsplit::testing {

// The bytes of `profile` as an ICC file; closes the profile.
inline std::vector<uint8_t> save_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace psdsplit::testing
