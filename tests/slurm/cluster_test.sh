#!/bin/sh
# The test cluster that scripts/test-all.sh brings up answers: every node
# runs a task. Fails, never skips, when the cluster is not there.
set -eu
if [ -z "${SLT_EXEC:-}" ]; then
  echo "no Slurm test cluster: run the slurm tests through scripts/test-all.sh" >&2
  exit 1
fi
out=$(timeout 60 "$SLT_EXEC" srun -N3 -n3 hostname | sort | tr '\n' ' ')
[ "$out" = "n1 n2 n3 " ] || { echo "srun -N3 -n3 hostname printed: $out" >&2; exit 1; }
