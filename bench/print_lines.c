// A rank that only prints: LINES lines (default 100000) of about 60 bytes
// on standard output through stdio, as a chatty program would, left to the
// C library's buffering of whatever its standard output is.
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const long lines = argc > 1 ? atol(argv[1]) : 100000;
  const char* rank = getenv("ZAVARE_RANK");
  if (rank == NULL) rank = getenv("OMPI_COMM_WORLD_RANK");
  if (rank == NULL) rank = "?";
  for (long i = 0; i < lines; ++i) {
    printf("rank %s: line %ld of the output benchmark, some text\n", rank, i);
  }
  return 0;
}
