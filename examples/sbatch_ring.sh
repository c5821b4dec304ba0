#!/bin/sh
# The ring example as a batch job on three nodes, six ranks:
#
#   PATH=$PWD/build/release/launcher:$PATH \
#     sbatch --chdir=build/release/examples examples/sbatch_ring.sh
#
# from the repository root once scripts/run-ring.sh built the tree: the job
# runs in the directory that holds ring (--chdir), with zavare_run on PATH
# (sbatch passes the environment on), and writes ring-<job>.out there.
# zavare_run reads the allocation: no -n and no host list. It starts one
# zavare_agent per node with srun, and the ranks go to the nodes as
# SLURM_TASKS_PER_NODE says.
#SBATCH --job-name=ring
#SBATCH --nodes=3
#SBATCH --ntasks=6
#SBATCH --time=00:05:00
#SBATCH --output=ring-%j.out
exec zavare_run ./ring
