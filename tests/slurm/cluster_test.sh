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
# srun's PMIx plugin serves every node from a directory of its own: nodes
# that shared one would meet in the step's directory and fail. Each task
# sees its own node's PMIx server.
out=$(timeout 60 "$SLT_EXEC" srun --mpi=pmix -N3 -n6 sh -c 'echo "$(hostname) ${PMIX_RANK-none}"' | sort |
  tr '\n' ' ')
[ "$out" = "n1 0 n1 1 n1 2 n1 3 n2 4 n3 5 " ] || { echo "srun --mpi=pmix -N3 -n6 printed: $out" >&2; exit 1; }
