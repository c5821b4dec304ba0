#include <stdio.h>

#include <exception>

#include "job.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
  zr::ParseResult parsed = zr::parse_options(argc, argv);
  if (parsed.exit_status >= 0) {
    fputs(parsed.out.c_str(), stdout);
    fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  try {
    return zr::run_job(parsed.options);
  } catch (const std::exception& e) {
    fprintf(stderr, "zavare_run: %s\n", e.what());
    return 1;
  }
}
