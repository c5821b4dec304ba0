// Whether this test program was built with a sanitizer. Such a build runs
// every step slower, and each of its processes scans its memory for leaks
// at exit (the PMIx library's included), so a bound on how promptly a job
// ends allows it more.
#pragma once

namespace zt {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

}  // namespace zt
